#!/usr/bin/env bash
# The sandboxed half of scripts/demo.sh: private PostgreSQL, Redis, MariaDB
# and a local ACME CA (scripts/services.sh), the agent's nginx under the
# systemctl stand-in (scripts/nginx-sandbox.sh with the packaged base
# configuration), a metrics receiver, then `init`, `migration`,
# `server register`, `agent` and the guided tour (scripts/demo-tour.py).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run scripts/demo.sh instead" >&2; exit 2; }
state=$TARNHOLD_SANDBOX_STATE
src=$PWD
bin=$PWD/build/src/tarnhold-agent
# Come back once the private servers are up; they stop when this ends.
[[ -n "${TARNHOLD_TEST_PG:-}" ]] || exec scripts/services.sh with "$state/services" "$0" "$@"

# The sandbox has its own network: fixed ports collide with nothing.
metrics_port=8089
metrics=http://127.0.0.1:$metrics_port/api/v1/metrics
node_id=$(cat /proc/sys/kernel/random/uuid)
scripts/write-local-config.sh "$node_id" "demo-token-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  "SYSTEM_API_URL=$metrics/system" "TRAFFIC_API_URL=$metrics/traffic" \
  "NGINX_RUNTIME_API_URL=$metrics/nginx-runtime" \
  SYSTEM_INTERVAL=3 TRAFFIC_INTERVAL=3 NGINX_RUNTIME_INTERVAL=3 \
  NGINX_LOG_PATH=/var/log/tarnhold-nginx/access.log \
  "MYSQL_CONFIG_PATH=$TARNHOLD_TEST_MYSQL_CONFIG" ACME_EMAIL=admin@shop.test

echo "### services: PostgreSQL, Redis, MariaDB$([[ ${TARNHOLD_TEST_ACME:-} == 1 ]] && echo ", ACME CA (pebble)")"
echo "  postgres $TARNHOLD_TEST_PG"
echo "  redis    127.0.0.1:$TARNHOLD_TEST_REDIS_PORT   mariadb $TARNHOLD_TEST_MYSQL_SOCKET"

echo "### tarnhold-agent init"
"$bin" init 2>&1 | sed 's/^/  /'
echo "### tarnhold-agent migration"
"$bin" migration 2>&1 | tail -n 1 | sed 's/^/  /'
echo "### tarnhold-agent server register"
"$bin" server register 2>&1 | sed 's/^/  /'

echo "### nginx (packaging/nginx/nginx.conf) under the systemctl stand-in"
scripts/nginx-sandbox.sh setup
install -m 0644 packaging/nginx/nginx.conf /etc/tarnhold-nginx/nginx.conf
scripts/nginx-sandbox.sh start
echo "  master pid $(scripts/nginx-sandbox.sh pid): $(curl -s http://127.0.0.1/)"

echo "### metrics receiver on 127.0.0.1:$metrics_port (posts: $state/metrics.jsonl)"
rm -f "$state/metrics.jsonl"
python3 scripts/demo-receiver.py "$metrics_port" "$state/metrics.jsonl" &
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$metrics_port/" && break
  sleep 0.1
done

echo "### tarnhold-agent agent (log: $state/agent.log)"
"$bin" agent >"$state/agent.log" 2>&1 &
agent=$!

tour=0
python3 scripts/demo-tour.py "$state/agent.log" "$state/metrics.jsonl" "$node_id" || tour=$?

if [[ -t 0 && -t 1 ]]; then
  site_id=$(psql "$TARNHOLD_TEST_PG" -XAtc "SELECT id FROM sites WHERE domain = 'shop.test'" 2>/dev/null || true)
  cat <<HELP

The agent runs in this sandbox (pid $agent, log $state/agent.log); the tour's
site answers to: curl -H 'Host: shop.test' http://127.0.0.1/
Try:
  redis-cli -p $TARNHOLD_TEST_REDIS_PORT LPUSH event_queue:site.config.requested '{"type":"site.config.requested","id":"demo-2","payload":{"site_id":"$site_id"}}'
  tail -f $state/agent.log
  psql '$TARNHOLD_TEST_PG' -c 'SELECT domain, config_status FROM sites'
Leave the shell (exit) to stop everything.
HELP
  cd "$src"
  bash -i || true
else
  echo
  echo "### stopping the agent (SIGTERM)"
  kill -TERM "$agent"
  status=0
  wait "$agent" || status=$?
  echo "  agent exited with status $status"
  tail -n 2 "$state/agent.log" | sed 's/^/  /'
  [[ $status -eq 0 && $tour -eq 0 ]]
fi
