#!/usr/bin/env bash
# The shipped runtime (launcher and engine script) on its own, with a test
# playing the back end.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir=${1:-build/dev}
[[ $build_dir = /* ]] || build_dir="$root/$build_dir"
if [[ ! -x $build_dir/orla-vxm-runtime || ! -f $build_dir/tarnel/engine.mjs ]]; then
  echo "runtime: $build_dir/orla-vxm-runtime is not built" >&2
  exit 1
fi
QUILL_BUILD_DIR="$build_dir" timeout 300 node --test --test-timeout=60000 "$root/tools/runtime/"
