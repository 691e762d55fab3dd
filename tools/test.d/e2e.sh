#!/usr/bin/env bash
# Browser tests: Debian's Chromium against the headless host (the tests start
# the program themselves, on 127.0.0.1, with their own home folders).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir=${1:-build/dev}
[[ $build_dir = /* ]] || build_dir="$root/$build_dir"
[[ -f $root/web/package.json ]] || exit 0
if [[ ! -x $build_dir/orla-quill ]]; then
  echo "e2e: $build_dir/orla-quill is not built" >&2
  exit 1
fi
cd "$root/web"
# Each test file starts its own host and home: two run at once on two cores, up to four on more.
jobs=$(( $(nproc) / 2 ))
(( jobs < 2 )) && jobs=2
(( jobs > 4 )) && jobs=4
QUILL_BUILD_DIR="$build_dir" timeout 2400 node --test --test-concurrency=$jobs e2e/
