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
start=$(date +%s%N)
"$bin" agent >/dev/null 2>"$state/agent.log" &
pid=$!
until grep -q "event worker started" "$state/agent.log" 2>/dev/null; do sleep 0.01; done
echo "start-up to \"event worker started\": $(( ($(date +%s%N) - start) / 1000000 )) ms"
# A familiar host agent beside it, idle for the same time, when installed.
peer=""
if command -v prometheus-node-exporter >/dev/null; then
  prometheus-node-exporter --web.listen-address=127.0.0.1:19100 >/dev/null 2>&1 &
  peer=$!
fi
sleep "$secs"
if [[ -n $peer ]]; then
  echo "prometheus-node-exporter idle ${secs}s: VmRSS=$(awk '/VmRSS/ {print $2}' "/proc/$peer/status") kB"
  kill "$peer"
fi
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
echo "idle ${secs}s: VmRSS=${rss} kB VmHWM=${hwm} kB threads=${threads}"
kill -TERM "$pid"
wait "$pid" || true
