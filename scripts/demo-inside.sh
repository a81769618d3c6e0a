#!/usr/bin/env bash
# The sandboxed half of scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run scripts/demo.sh instead" >&2; exit 2; }
state=$TARNHOLD_SANDBOX_STATE
bin=$PWD/build/src/tarnhold-agent
# Come back once the private servers are up; they stop when this ends.
[[ -n "${TARNHOLD_TEST_PG:-}" ]] || exec scripts/services.sh with "$state/services" "$0" "$@"

node_id=$(cat /proc/sys/kernel/random/uuid)
scripts/write-local-config.sh "$node_id" demo-token-change-me

echo "### tarnhold-agent init"
"$bin" init
echo "### tarnhold-agent migration"
"$bin" migration

echo "### tarnhold-agent agent (log: $state/agent.log)"
"$bin" agent >"$state/agent.log" 2>&1 &
agent=$!
sleep 1

redis() { redis-cli -h "$TARNHOLD_TEST_REDIS_HOST" -p "$TARNHOLD_TEST_REDIS_PORT" "$@"; }
event='{"type":"site.config.requested","id":"demo-1","timestamp":"'$(date -u +%Y-%m-%dT%H:%M:%SZ)'","source_id":"panel","node_id":"'$node_id'","payload":{"site_id":"00000000-0000-0000-0000-000000000000","task_id":"demo-task"}}'
echo "### pushing an event: LPUSH event_queue:site.config.requested"
redis LPUSH event_queue:site.config.requested "$event" >/dev/null
redis LPUSH event_queue:ssl.issue 'not json' >/dev/null
sleep 1
cat "$state/agent.log"

if [[ -t 0 && -t 1 ]]; then
  cat <<HELP

The agent runs in this sandbox (pid $agent). Try:
  redis-cli -p $TARNHOLD_TEST_REDIS_PORT LPUSH event_queue:site.config.requested '$event'
  tail -f $state/agent.log
Leave the shell (exit) to stop everything.
HELP
  bash -i || true
else
  sleep 2
  kill -TERM "$agent"
  wait "$agent" && echo "### agent exited with status 0" || echo "### agent exited with status $?"
  tail -n 3 "$state/agent.log"
fi
