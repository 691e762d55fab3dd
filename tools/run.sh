#!/usr/bin/env bash
# Starts the program: the desktop window, or with HEADLESS=1 the loopback host.
set -euo pipefail
build_dir=${1:-build/dev}
exe="$build_dir/orla-quill"
if [[ ! -x $exe ]]; then
  echo "the program is not built yet ($exe)" >&2
  exit 1
fi
exec "$exe"
