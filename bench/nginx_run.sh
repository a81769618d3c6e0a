#!/usr/bin/env bash
# The nginx control benchmarks on the sandbox's real nginx (started through
# the systemctl stand-in). Build first (ninja -C build nginx_bench).
#   scripts/sandbox.sh bench/nginx_run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run through scripts/sandbox.sh" >&2; exit 2; }
scripts/nginx-sandbox.sh start
build/bench/nginx_bench "$@"
