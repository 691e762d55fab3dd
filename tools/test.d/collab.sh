#!/usr/bin/env bash
# The collaboration server stand-in's own tests (Node's test runner, loopback sockets).
set -euo pipefail
cd "$(dirname "$0")/../collab-server"
[[ -d node_modules ]] || { echo "collab-server: node_modules missing (run make deps)" >&2; exit 1; }
timeout 600 node --test --test-concurrency=4 test/
