#!/usr/bin/env bash
# Runs inside scripts/sandbox.sh: starts private PostgreSQL, Redis and MariaDB servers
# and runs the integration and end-to-end tests against them.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run me through scripts/sandbox.sh" >&2; exit 2; }
# Tests that share Redis keys or restart a server run one at a time.
exec scripts/services.sh with "$TARNHOLD_SANDBOX_STATE/services" bash -c \
  'ctest --test-dir build -L integration --output-on-failure &&
   ctest --test-dir build -L e2e --output-on-failure'
