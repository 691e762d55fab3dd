#!/usr/bin/env bash
# The GTK host's schemes under Xvfb: the view scheme (and the app, asset and
# bridge schemes) answer the main web view only, never another view.
set -uo pipefail
build_dir=$(realpath "${1:-build/dev}")
exe="$build_dir/tests/shell/gtk/gtk_scheme_check"
if [[ ! -x $exe ]]; then
  echo "gtk-schemes: $exe is not built" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
  XDG_RUNTIME_DIR=$work/run NO_AT_BRIDGE=1 timeout 120 xvfb-run -a dbus-run-session -- "$exe" \
  2> >(grep -v -e "^dbus-daemon" -e "SpiRegistry" >&2)
