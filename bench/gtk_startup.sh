#!/usr/bin/env bash
# Start-up time and memory of the desktop window under Xvfb (not run by CI):
# milliseconds from program start until the window is shown (the page shows
# it after its first render), and the PSS of the program plus every WebKit
# process under it with the page open. Usage: bench/gtk_startup.sh [build] [runs]
set -uo pipefail
build_dir=$(realpath "${1:-build/dev}")
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/inner.sh" <<'INNER'
exe=$1 work=$2 runs=$3
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
for i in $(seq 1 "$runs"); do
  export HOME=$work/home$i XDG_CONFIG_HOME=$work/home$i/config XDG_DATA_HOME=$work/home$i/data
  export XDG_CACHE_HOME=$work/home$i/cache XDG_RUNTIME_DIR=$work/run$i
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  start=$(date +%s%N)
  "$exe" >"$work/out$i.log" 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 1 2000); do
    if xwininfo -name "ORLA Quill" 2>/dev/null | grep -q "IsViewable"; then shown=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.01
  done
  sleep 3
  total=0
  procs=""
  for p in $pid $(descendants "$pid"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    [[ -n $kb ]] || continue
    total=$((total + kb))
    procs+=" $(cat /proc/$p/comm)=$((kb / 1024))MiB"
  done
  echo "run $i: shown after ${shown:-never} ms; PSS $((total / 1024)) MiB ($procs )"
  kill -TERM "$pid"; wait "$pid"
done
INNER
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$work/inner.sh" "$build_dir/orla-quill" "$work" "$runs" \
  2> >(grep -v -e "^dbus-daemon" -e SpiRegistry >&2)
