#!/usr/bin/env bash
# Start-up time and memory of the desktop window under Xvfb (not run by CI):
# milliseconds from program start until the window is shown (the page shows
# it after its first render), and the PSS of the program plus every WebKit
# process under it with the page open, and the CPU seconds they all use in the
# 10 s after it settles. With QUILL_BENCH_VAULT=<folder> that vault is the last
# one and opens at start; without it the vault picker shows.
# Usage: bench/gtk_startup.sh [build] [runs]
set -uo pipefail
build_dir=$(realpath "${1:-build/dev}")
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/inner.sh" <<'INNER'
exe=$1 work=$2 runs=$3
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$t"; }
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
for i in $(seq 1 "$runs"); do
  export HOME=$work/home$i XDG_CONFIG_HOME=$work/home$i/config XDG_DATA_HOME=$work/home$i/data
  export XDG_CACHE_HOME=$work/home$i/cache XDG_RUNTIME_DIR=$work/run$i
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  # With QUILL_BENCH_REDUCED_MOTION=1 the desktop asks for reduced motion.
  if [[ -n ${QUILL_BENCH_REDUCED_MOTION:-} ]]; then
    mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
    printf '[Settings]\ngtk-enable-animations=false\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
  fi
  if [[ -n ${QUILL_BENCH_VAULT:-} ]]; then
    mkdir -p "$XDG_CONFIG_HOME/com.tovuna.roverazer"
    printf '{"last_vault": "%s"}\n' "$QUILL_BENCH_VAULT" >"$XDG_CONFIG_HOME/com.tovuna.roverazer/config.json"
  fi
  start=$(date +%s%N)
  "$exe" >"$work/out$i.log" 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 1 2000); do
    if xwininfo -name "ORLA Quill" 2>/dev/null | grep -q "IsViewable"; then shown=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.01
  done
  sleep 3
  [[ -n ${QUILL_BENCH_VAULT:-} ]] && sleep 7
  all=$(echo $pid $(descendants "$pid"))
  t0=$(cpu_ticks $all)
  sleep 10
  cpu=$(( $(cpu_ticks $all) - t0 ))
  total=0
  llvm=0
  procs=""
  for p in $pid $(descendants "$pid"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    [[ -n $kb ]] || continue
    total=$((total + kb))
    llvm=$((llvm + $(awk '/^[0-9a-f]+-/ {m = ($0 ~ /libLLVM|libgallium|swrast|dri/)} m && /^Pss:/ {s += $2} END {print s + 0}' "/proc/$p/smaps" 2>/dev/null)))
    procs+=" $(cat /proc/$p/comm)=$((kb / 1024))MiB"
    # With QUILL_BENCH_SMAPS=1: where each process's PSS lies, by mapping
    # (anonymous memory, heap, each library, shared memory), largest first.
    if [[ -n ${QUILL_BENCH_SMAPS:-} ]]; then
      echo "  $(cat /proc/$p/comm) ($p):"
      awk '/^[0-9a-f]+-[0-9a-f]+ / {n = $6; if (n == "") n = "[anon]"; sub(/.*\//, "", n)} /^Pss:/ {s[n] += $2}
           END {for (k in s) if (s[k] >= 1024) printf "    %7.1f MiB %s\n", s[k] / 1024, k}' "/proc/$p/smaps" 2>/dev/null | sort -rn | head -12
    fi
  done
  hz=$(getconf CLK_TCK)
  echo "run $i: shown after ${shown:-never} ms; PSS $((total / 1024)) MiB ($procs ; software GL $((llvm / 1024)) MiB of it); CPU in 10 s idle: $(printf "%d.%02d" $((cpu * 100 / hz / 100)) $(((cpu * 100 / hz) % 100))) s"
  kill -TERM "$pid"; wait "$pid"
done
INNER
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$work/inner.sh" "$build_dir/orla-quill" "$work" "$runs" \
  2> >(grep -v -e "^dbus-daemon" -e SpiRegistry >&2)
