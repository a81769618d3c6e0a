#!/usr/bin/env bash
# Whole-process benchmark: resident memory of `tarnhold-agent agent` after it
# has been idle for a while (default 60 s). Run through bench/run.sh, which
# provides the sandbox and the private PostgreSQL and Redis servers.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run through scripts/sandbox.sh" >&2; exit 2; }
secs=${1:-60}
bin=$PWD/build/src/tarnhold-agent
state=$TARNHOLD_SANDBOX_STATE
[[ -n "${TARNHOLD_TEST_PG:-}" ]] || { echo "run through bench/run.sh" >&2; exit 2; }
scripts/write-local-config.sh bench-node bench-token
"$bin" migration >/dev/null
"$bin" agent >/dev/null 2>"$state/agent.log" &
pid=$!
sleep "$secs"
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
echo "idle ${secs}s: VmRSS=${rss} kB VmHWM=${hwm} kB threads=${threads}"
kill -TERM "$pid"
wait "$pid" || true
