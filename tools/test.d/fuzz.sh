#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, from the libraries they link only,
# and runs each briefly: the front-matter splitter, the YAML reader, the
# archive and XML readers of extraction, the strict JSON reader, the binary
# frames with their meta readers and batch cutters, the settings reader, the
# materialise items, the asset protocol's request pieces, the provider's event
# stream, and every other reader of input from outside the process (sign-in,
# runtime, agent, provider, sync, dashboards, URLs and HTTP heads, HTML notes,
# the app's own small files). README.md says how to run one for longer.
# `--build-only` builds and stops (the suite starts that early, in the background);
# `--run-only` runs what was built.
set -euo pipefail
mode=${2:-}
cd "$(dirname "$0")/../.."

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; fuzzing skipped"
  exit 0
fi

# name  max input length  [seconds, when shorter than the default]
targets=(
  "front_matter 8192"
  "yaml 8192"
  "extract_zip 65536"
  "extract_xml 65536"
  "json 8192"
  "binary_frame 8192"
  "settings 8192"
  "materialize_items 4096"
  "vault_url 4096"
  "sse 65536"
  "sign_in 8192 4"
  "engine 16384 4"
  "agent 8192 4"
  "provider 16384 4"
  "sync 16384 4"
  "dashboard 4096 4"
  "url 4096 4"
  "html_note 16384 4"
  "app_inputs 4096 4"
)
seconds=${QUILL_FUZZ_SECONDS:-8}

build=build/fuzz
# Line tables are all a sanitizer report needs; -O1 (libFuzzer's usual level) compiles a sixth faster than -O2.
[[ $mode == --run-only ]] || CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DQUILL_FUZZ=ON -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_SHELL=OFF >/dev/null
# Only the harnesses and what they link: the rest of the back end is built by the main build.
names=()
for t in "${targets[@]}"; do names+=("fuzz_${t%% *}"); done
if [[ $mode != --run-only ]]; then
  cmake --build "$build" -j "$(nproc)" --target "${names[@]}"
fi
[[ $mode == --build-only ]] && exit 0

# Targets run side by side, one per core (at most four: each may take 2 GB), each
# printing its lines when it ends so the log stays readable.
run_one() {
  local target=$1 max_len=$2 run_seconds=$3 work dict=()
  work=$(mktemp -d)
  [[ -f tests/fuzz/$target.dict ]] && dict=(-dict="tests/fuzz/$target.dict")
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$run_seconds" -timeout=10 -max_len="$max_len" -rss_limit_mb=2048 \
      -print_final_stats=0 "${dict[@]}" -artifact_prefix="$build/crash-$target-" \
      "$work" "tests/fuzz/corpus/$target" >"$work/log" 2>&1; then
    { echo "fuzz_$target ($run_seconds s) failed:"; tail -n 60 "$work/log"; } >"$work/out"
    cat "$work/out"; rm -rf "$work"
    return 1
  fi
  echo "fuzz_$target ($run_seconds s): $(grep -E "^Done [0-9]+ runs" "$work/log" || tail -n 1 "$work/log")"
  rm -rf "$work"
}

jobs=$(nproc)
(( jobs > 4 )) && jobs=4
status=0
running=0
for t in "${targets[@]}"; do
  read -r target max_len short <<<"$t"
  run_seconds=$seconds
  [[ -n $short && -z ${QUILL_FUZZ_SECONDS:-} ]] && run_seconds=$short
  if (( running >= jobs )); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$target" "$max_len" "$run_seconds" &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
