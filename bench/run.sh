#!/usr/bin/env bash
# Runs the benchmarks inside the sandbox against private PostgreSQL, Redis and
# MariaDB servers: queue dispatch throughput against a plain BLPOP loop, the
# database actions against the mariadb client, the peak memory for the
# largest accepted message, the memory after a burst, then the daemon's idle
# memory. Build first (scripts/build.sh).
#   scripts/sandbox.sh bench/run.sh [IDLE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run through scripts/sandbox.sh" >&2; exit 2; }
exec scripts/services.sh with "$TARNHOLD_SANDBOX_STATE/bench-services" bash -c \
  'echo "== dispatch throughput" && build/bench/dispatch_bench && echo &&
   echo "== database actions (handler vs mariadb client)" && build/bench/databases_bench && echo &&
   echo "== largest message" && bench/large_message_rss.sh && echo &&
   echo "== memory around a burst" && bench/burst_rss.sh && echo &&
   echo "== idle footprint" && bench/idle_rss.sh "$1"' bench "${1:-60}"
