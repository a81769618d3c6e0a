#!/usr/bin/env bash
# Runs inside scripts/sandbox.sh: starts private PostgreSQL, Redis and MariaDB servers
# and runs the integration and end-to-end tests against them.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run me through scripts/sandbox.sh" >&2; exit 2; }
# TARNHOLD_BUILD_DIR names the build to test (build/ when unset). Tests that
# share Redis keys or restart a server run one at a time.
export TARNHOLD_BUILD_DIR=${TARNHOLD_BUILD_DIR:-build}
exec scripts/services.sh with "$TARNHOLD_SANDBOX_STATE/services" bash -c \
  'ctest --test-dir "$TARNHOLD_BUILD_DIR" -L integration --output-on-failure &&
   ctest --test-dir "$TARNHOLD_BUILD_DIR" -L e2e --output-on-failure'
