#!/usr/bin/env bash
# Starts the program: the desktop window, or with HEADLESS=1 the loopback host.
# With COLLAB=1 the collaboration server stand-in runs beside it on a fixed
# loopback port, its data in the user's state folder.
set -euo pipefail
build_dir=${1:-build/dev}
exe="$build_dir/orla-quill"
if [[ ! -x $exe ]]; then
  echo "the program is not built yet ($exe)" >&2
  exit 1
fi
if [[ ${COLLAB:-} == 1 ]]; then
  root="$(cd "$(dirname "$0")/.." && pwd)"
  data="${XDG_STATE_HOME:-$HOME/.local/state}/com.tovuna.roverazer/collab-server"
  mkdir -p "$data"
  coproc COLLAB_SERVER { exec node "$root/tools/collab-server/main.mjs" --port "${COLLAB_PORT:-3010}" --data "$data" --seed; }
  trap 'kill "$COLLAB_SERVER_PID" 2>/dev/null || true' EXIT
  read -r -t 20 line <&"${COLLAB_SERVER[0]}" || { echo "the collaboration server did not start" >&2; exit 1; }
  node -e 'const i = JSON.parse(process.argv[1]); console.log(`collaboration server: ${i.url}\n  sign in as ${i.seeded.email} / ${i.seeded.password}`)' "$line"
  "$exe"
  exit $?
fi
exec "$exe"
