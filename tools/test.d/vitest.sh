#!/usr/bin/env bash
# Front-end unit tests (Vitest; jsdom only for the files that need a DOM).
set -euo pipefail
cd "$(dirname "$0")/../../web"
[[ -f package.json ]] || exit 0
npx vitest run
