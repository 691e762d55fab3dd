#!/usr/bin/env bash
# Runs the text extraction's fuzz targets briefly (libFuzzer needs clang).
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; extraction fuzzing skipped"
  exit 0
fi

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILL_FUZZ=ON -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target fuzz_extract_zip fuzz_extract_xml -j "$(nproc)"

status=0
for target in extract_zip extract_xml; do
  work=$(mktemp -d)
  echo "fuzz_$target: 20 s"
  if ! "$build/fuzz_$target" -max_total_time=20 -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
      -print_final_stats=0 -dict="tests/fuzz/$target.dict" -artifact_prefix="$build/crash-$target-" \
      "$work" "tests/fuzz/corpus/$target" >"$work/log" 2>&1; then
    echo "fuzz_$target failed:"
    tail -n 60 "$work/log"
    status=1
  else
    grep -E "^Done [0-9]+ runs" "$work/log" || tail -n 1 "$work/log"
  fi
  rm -rf "$work"
done
exit $status
