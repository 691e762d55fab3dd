#!/usr/bin/env bash
# Every export of the front end is used by the app itself, not only by tests:
# code that only tests reach is wired or deleted.
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -d web/node_modules/typescript ]] || exit 0
node tools/unused-exports.mjs
echo "unused-exports: ok"
