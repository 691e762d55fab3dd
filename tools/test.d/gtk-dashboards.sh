#!/usr/bin/env bash
# Dashboards in the desktop window under Xvfb: a sandboxed view with its
# policy, and a dashboard link to a loopback HTTPS stand-in (certificate of a
# throw-away test CA) that loads, is placed, cannot reach the app and is kept
# on its providers; then the front end's native link view, mounted, moved and
# hidden by a dialog. The screenshot lands in the build folder.
set -uo pipefail
build_dir=$(realpath "${1:-build/dev}")
root=$(cd "$(dirname "$0")/../.." && pwd)
probe="$build_dir/tests/gtk/gtk_dashboard_probe"
if [[ ! -x $probe ]]; then
  echo "gtk-dashboards: $probe is not built" >&2
  exit 1
fi
for tool in xvfb-run dbus-run-session openssl node; do
  command -v "$tool" >/dev/null || { echo "gtk-dashboards: $tool is missing (make deps)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quill Test CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null
# The front end's native link view as plain JavaScript, for the probe page.
"$root/web/node_modules/.bin/rolldown" "$root/web/src/dashboards/nativeLink.ts" --file native-link.js --format esm >/dev/null ||
  { echo "gtk-dashboards: cannot build the native link view (npm ci in web/)" >&2; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QUILL_TEST_HOOKS=1 QUILL_TEST_CA_FILE=$work/ca.pem QUILL_TEST_DASHBOARD_PROVIDER=localhost:$port QUILL_PROBE_PORT=$port

timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  "$probe" "$HOME/Dash Vault" server.pem server.key "$build_dir/gtk-dashboards.png" "$work/native-link.js" >out.log 2>err.log
rc=$?
grep '^PROBE ' out.log | cut -c7- >out.json
if [[ $rc -ne 0 ]]; then
  echo "gtk-dashboards: failed ($rc)" >&2
  cat out.json >&2
  grep -v -e "^dbus-daemon" -e "SpiRegistry" err.log | tail -n 20 >&2
  exit 1
fi
echo "gtk-dashboards: ok ($(python3 -c 'import json,sys; print(len(json.load(open("out.json"))["checks"]))') checks)"
