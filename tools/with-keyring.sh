#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME
# keyring in a throw-away home, so credential-store tests touch no real one.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c 'printf quill | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
