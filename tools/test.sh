#!/usr/bin/env bash
# Runs every test suite: GoogleTest through ctest, then the front end's suites
# when the front end exists. Any failure fails the run.
set -uo pipefail
build_dir=${1:-build/dev}
status=0

echo "== back end (ctest)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 || status=1

for extra in tools/test.d/*.sh; do
  [[ -e $extra ]] || continue
  echo "== $(basename "$extra" .sh)"
  bash "$extra" "$build_dir" || status=1
done

exit $status
