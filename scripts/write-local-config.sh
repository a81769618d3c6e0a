#!/usr/bin/env bash
# Writes /etc/tarnhold/config.conf for the local services that
# scripts/services.sh started (TARNHOLD_TEST_* in the environment).
# Meant for the sandbox (demo, benchmarks), never for a real host.
#   scripts/write-local-config.sh NODE_ID AGENT_TOKEN [KEY=VALUE...]
# A KEY=VALUE argument replaces the default line of that key or is added.
set -euo pipefail
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run inside scripts/sandbox.sh" >&2; exit 2; }
[[ $# -ge 2 ]] || { echo "usage: $0 NODE_ID AGENT_TOKEN [KEY=VALUE...]" >&2; exit 2; }
lines=(
  "DATABASE_TYPE=postgresql"
  "DATABASE_URL=$TARNHOLD_TEST_PG"
  "REDIS_HOST=$TARNHOLD_TEST_REDIS_HOST"
  "REDIS_PORT=$TARNHOLD_TEST_REDIS_PORT"
  "REDIS_DB=0"
  "NODE_ID=$1"
  "AGENT_TOKEN=$2"
  "TRAFFIC_API_URL=http://127.0.0.1:9/api/v1/metrics/traffic"
  "SYSTEM_API_URL=http://127.0.0.1:9/api/v1/metrics/system"
  "NGINX_LOG_PATH=/var/log/nginx/access.log"
  "NGINX_STATE_PATH=/var/lib/tarnhold/traffic.state"
  "TRAFFIC_INTERVAL=60"
  "SYSTEM_INTERVAL=60"
)
shift 2
for kv in "$@"; do
  [[ $kv == [A-Z]*=* ]] || { echo "$0: not KEY=VALUE: $kv" >&2; exit 2; }
  found=0
  for i in "${!lines[@]}"; do
    if [[ ${lines[$i]%%=*} == "${kv%%=*}" ]]; then lines[i]=$kv; found=1; fi
  done
  ((found)) || lines+=("$kv")
done
mkdir -p /etc/tarnhold /var/lib/tarnhold
umask 077
printf '%s\n' "${lines[@]}" >/etc/tarnhold/config.conf
