#!/usr/bin/env bash
# Whole-process benchmark: resident memory of `tarnhold-agent agent` around a
# burst. The idle baseline is taken after IDLE seconds (default 10); then
# 2,000 events of five kinds (each naming a site, task or database that does
# not exist, so every handler reaches the database and records a failure)
# are pushed at once; once the last one is handled, VmRSS and the thread
# count are printed every second for 15 s. Run through bench/run.sh
# (sandbox, private servers).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run through scripts/sandbox.sh" >&2; exit 2; }
[[ -n "${TARNHOLD_TEST_PG:-}" ]] || { echo "run through bench/run.sh" >&2; exit 2; }
bin=${AGENT_BIN:-$PWD/build/src/tarnhold-agent}
state=$TARNHOLD_SANDBOX_STATE
idle=${1:-10}
events=${2:-2000}
scripts/write-local-config.sh bench-node bench-token
"$bin" migration >/dev/null
"$bin" agent >/dev/null 2>"$state/burst.log" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
until grep -q "event worker started" "$state/burst.log"; do sleep 0.1; done
field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
sleep "$idle"
base=$(field VmRSS)
echo "idle ${idle}s: VmRSS=${base} kB threads=$(field Threads)"
python3 - "$events" <<'PY' | redis-cli -h "$TARNHOLD_TEST_REDIS_HOST" -p "$TARNHOLD_TEST_REDIS_PORT" --pipe >/dev/null
import json, sys, uuid
kinds = [
    ("site.config.requested", lambda: {"site_id": str(uuid.uuid4()), "task_id": str(uuid.uuid4())}),
    ("site.deletion.requested", lambda: {"site_id": str(uuid.uuid4()), "domain": "gone.example"}),
    ("site.backup.requested", lambda: {"site_id": str(uuid.uuid4()), "backup_id": str(uuid.uuid4())}),
    ("user.provisioning.requested", lambda: {"task_id": str(uuid.uuid4())}),
    ("database.action.requested", lambda: {"action": "create", "database_id": str(uuid.uuid4())}),
]
out = sys.stdout.buffer
for i in range(int(sys.argv[1])):
    kind, payload = kinds[i % len(kinds)]
    body = json.dumps({"type": kind, "id": f"burst-{i}", "payload": payload()}).encode()
    args = [b"RPUSH", b"event_queue:" + kind.encode(), body]
    out.write(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
PY
start=$(date +%s%N)
until [[ $(grep -c '\[HANDLER\] \(success\|failed\)' "$state/burst.log") -ge $events ]]; do sleep 0.1; done
echo "burst of $events handled in $(( ($(date +%s%N) - start) / 1000000 )) ms; peak VmHWM=$(field VmHWM) kB"
for s in $(seq 1 15); do
  sleep 1
  rss=$(field VmRSS)
  echo "drained +${s}s: VmRSS=${rss} kB (+$(( rss - base )) kB over idle) threads=$(field Threads)"
done
