#!/usr/bin/env bash
# Runs every test suite: GoogleTest through ctest, then the front end's suites
# when the front end exists. Any failure fails the run.
set -uo pipefail
build_dir=${1:-build/dev}
status=0

# The fuzz targets' clang build runs beside the first suites at the lowest
# priority: the journeys leave much of the machine idle, and a niced build takes
# only what they leave. The fuzz suite waits for it and then runs the targets.
fuzz_log=$(mktemp)
nice -n 19 bash tools/test.d/fuzz.sh "$build_dir" --build-only >"$fuzz_log" 2>&1 &
fuzz_build=$!

# Each suite's wall time, for finding where a slow run went.
took() { echo "-- $1: $(( SECONDS - $2 )) s"; }

echo "== back end (ctest)"
t0=$SECONDS
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 || status=1
took ctest "$t0"

for extra in tools/test.d/*.sh; do
  [[ -e $extra ]] || continue
  name=$(basename "$extra" .sh)
  echo "== $name"
  t0=$SECONDS
  if [[ $name == fuzz ]]; then
    if ! wait "$fuzz_build"; then
      cat "$fuzz_log"
      echo "fuzz: the build failed"
      status=1
      continue
    fi
    grep -v '^\[[0-9]*/[0-9]*\]' "$fuzz_log" || true
    bash "$extra" "$build_dir" --run-only || status=1
    took "$name" "$t0"
    continue
  fi
  bash "$extra" "$build_dir" || status=1
  took "$name" "$t0"
done
rm -f "$fuzz_log"

exit $status
