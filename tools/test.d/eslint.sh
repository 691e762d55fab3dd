#!/usr/bin/env bash
# The front end's lint rules (ESLint with the TypeScript and React-hooks
# rules); any error fails the run. The linters live in web/lint with a
# compiler of their own.
set -euo pipefail
cd "$(dirname "$0")/../../web"
[[ -f package.json ]] || exit 0
if [[ ! -x lint/node_modules/.bin/eslint ]]; then
  echo "eslint: web/lint has no packages installed; run tools/deps.sh" >&2
  exit 1
fi
lint/node_modules/.bin/eslint -c lint/eslint.config.mjs --quiet \
  --cache --cache-strategy content --cache-location lint/node_modules/.cache/eslint src
echo "eslint: ok"
