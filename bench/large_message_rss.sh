#!/usr/bin/env bash
# Whole-process benchmark: peak resident memory of `tarnhold-agent agent`
# while it takes the largest message it accepts (MAX_EVENT_SIZE, 8 MiB by
# default) as a valid event and, next to it, one just over the cap, which it
# drops unread. Run through bench/run.sh (sandbox, private servers).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${TARNHOLD_SANDBOX:-}" == 1 ]] || { echo "run through scripts/sandbox.sh" >&2; exit 2; }
[[ -n "${TARNHOLD_TEST_PG:-}" ]] || { echo "run through bench/run.sh" >&2; exit 2; }
bin=$PWD/build/src/tarnhold-agent
state=$TARNHOLD_SANDBOX_STATE
limit=$((8 << 20))
scripts/write-local-config.sh bench-node bench-token
"$bin" migration >/dev/null
"$bin" agent >/dev/null 2>"$state/large.log" &
pid=$!
until grep -q "event worker started" "$state/large.log"; do sleep 0.1; done
before=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
push() {  # push SIZE: one event of exactly SIZE bytes
  python3 - "$1" <<'PY' | redis-cli -h "$TARNHOLD_TEST_REDIS_HOST" -p "$TARNHOLD_TEST_REDIS_PORT" -x RPUSH event_queue:ssl.install >/dev/null
import json, sys
size = int(sys.argv[1])
head = '{"type":"bench.large","id":"big","payload":{"pad":"'
tail = '"}}'
sys.stdout.write(head + "p" * (size - len(head) - len(tail)) + tail)
PY
}
push "$limit"
until grep -q "id=big " "$state/large.log"; do sleep 0.1; done
accepted=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
push $((limit + 1))
until grep -q "message too large" "$state/large.log"; do sleep 0.1; done
refused=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "VmHWM: started ${before} kB, after an accepted ${limit}-byte event ${accepted} kB," \
  "after a refused $((limit + 1))-byte one ${refused} kB"
kill -TERM "$pid"
wait "$pid" || true
