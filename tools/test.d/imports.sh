#!/usr/bin/env bash
# The front end's imports: no cycles, no import from a lower layer into a
# higher one (web/lint/.dependency-cruiser.cjs), except the ones still listed
# in web/lint/import-exceptions.txt.
set -euo pipefail
cd "$(dirname "$0")/../../web"
[[ -f package.json ]] || exit 0
if [[ ! -d lint/node_modules/dependency-cruiser ]]; then
  echo "imports: web/lint has no packages installed; run tools/deps.sh" >&2
  exit 1
fi
node lint/imports.mjs
