#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine: system packages once, then
# the front end's packages from its lock file. Quiet when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev nlohmann-json3-dev libicu-dev libre2-dev libyaml-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev zlib1g-dev libexpat1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsecret-1-dev libglib2.0-dev libseccomp-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  chromium xvfb xauth xdotool tesseract-ocr dbus dbus-x11 x11-utils gnome-keyring desktop-file-utils brotli imagemagick ripgrep
  openssl python3 glib-networking fonts-noto-color-emoji
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  # node and npm may come from outside Debian's packages; accept the commands.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for dir in web web/lint tools/collab-server; do
  [[ -f $dir/package-lock.json ]] || continue
  stamp=$dir/node_modules/.quill-ci-stamp
  if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
done
