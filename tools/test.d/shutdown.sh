#!/usr/bin/env bash
# Start/stop cycles of the headless host under load (tools/shutdown/stress.mjs):
# 30 seeded cycles, each stopped by SIGTERM at a random moment; any crash,
# signal or non-zero status fails. QUILL_SHUTDOWN_SEED replays a schedule.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir=${1:-build/dev}
[[ $build_dir = /* ]] || build_dir="$root/$build_dir"
if [[ ! -x $build_dir/orla-quill ]]; then
  echo "shutdown: $build_dir/orla-quill is not built" >&2
  exit 1
fi
QUILL_BUILD_DIR="$build_dir" timeout 900 node "$root/tools/shutdown/stress.mjs" "${QUILL_SHUTDOWN_CYCLES:-30}" ${QUILL_SHUTDOWN_SEED:-}
