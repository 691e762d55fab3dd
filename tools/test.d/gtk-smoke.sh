#!/usr/bin/env bash
# Smoke test of the desktop window under Xvfb: the page reveals the window
# (not the watchdog; a cold first start may be excused once), a screenshot
# lands in the build folder, and a second launch with a roverazer: URL
# reaches the running instance.
set -uo pipefail
build_dir=$(realpath "${1:-build/dev}")
exe="$build_dir/orla-quill"
if [[ ! -x $exe ]]; then
  echo "gtk-smoke: $exe is not built" >&2
  exit 1
fi
for tool in xvfb-run dbus-run-session xwininfo import; do
  command -v "$tool" >/dev/null || { echo "gtk-smoke: $tool is missing (make deps)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/inner.sh" <<'INNER'
set -uo pipefail
exe=$1 work=$2 shot=$3
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The credential store must never wait on a prompt: a throw-away keyring, unlocked.
printf quill | gnome-keyring-daemon --unlock --components=secrets >/dev/null
log=$work/out.log
fail() { echo "gtk-smoke: $*" >&2; echo "--- program output"; tail -n 40 "$log"; kill "$pid" 2>/dev/null; exit 1; }

# One launch: answers 0 when the page revealed the window, 2 when the
# watchdog did.
launch() {
  : >"$log"
  start=$(date +%s%N)
  "$exe" >"$log" 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 1 400); do
    if xwininfo -name "ORLA Quill" 2>/dev/null | grep -q "Map State: IsViewable"; then
      shown=$(( ($(date +%s%N) - start) / 1000000 ))
      break
    fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.05
  done
  [[ -n $shown ]] || fail "the window never appeared"
  echo "window shown ${shown} ms after start"
  # Past the watchdog's 1.5 s: it must have found the window already shown.
  sleep 2
  grep -q "frontend never revealed the window" "$log" && return 2
  return 0
}
# A first start on a slow machine can take longer than the watchdog's 1.5 s
# before its first render (a cold web view): the page must reveal the window
# on the start after it, with the web view's caches in place.
if ! launch; then
  echo "the watchdog revealed the window on the first start; starting once more"
  kill -TERM "$pid"
  wait "$pid"
  launch || fail "the watchdog revealed the window, not the page"
fi
grep -q "\[window\] sized to " "$log" || fail "no sizing line"
import -window root "$shot" || fail "no screenshot"

timeout 10 "$exe" "roverazer://open?vault=smoke"; rc=$?
[[ $rc -eq 0 ]] || fail "second launch ended with $rc"
for _ in $(seq 1 100); do
  grep -q "second launch handed over its command line (a deep link)" "$log" && break
  sleep 0.05
done
grep -q "second launch handed over its command line (a deep link)" "$log" || fail "the deep link never reached the first instance"
timeout 10 "$exe" "roverazer://a" "roverazer://b"; rc=$?
[[ $rc -eq 0 ]] || fail "second launch with two arguments ended with $rc"

kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end on SIGTERM"
wait "$pid"; rc=$?
[[ $rc -eq 0 ]] || fail "the program ended with $rc"
echo "gtk-smoke: ok"
INNER

timeout 120 xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  bash "$work/inner.sh" "$exe" "$work" "$build_dir/gtk-smoke.png" 2> >(grep -v -e "^dbus-daemon" -e "SpiRegistry" >&2)
