#!/usr/bin/env bash
# A systemctl stand-in for the test sandbox, where no systemd runs. It knows
# one unit, tarnhold-nginx, driven with the real nginx:
#   start     nginx -t, then start the master (already running: nothing to do)
#   stop      QUIT the master and wait until it is gone
#   restart   stop (when running), then start
#   reload    signal a reload and wait until the old workers are gone (a
#             reload is asynchronous); exits 1 while nginx is stopped
#   is-active "active" / "inactive" (exit 0 / 3)
# Any other unit exits 5 with "Unit X.service not found." on stderr.
# Every call is appended to $TARNHOLD_SYSTEMCTL_LOG (default
# /run/tarnhold-systemctl.log, inside the sandbox's private /run) as its
# arguments joined by spaces ("reload tarnhold-nginx").
#
# TARNHOLD_NGINX_BIN (default /usr/sbin/nginx) and TARNHOLD_NGINX_CONF
# (default /etc/tarnhold-nginx/nginx.conf) name the nginx it drives; the pid
# file is the configuration's `pid` (default /run/tarnhold-nginx.pid).
set -uo pipefail

log=${TARNHOLD_SYSTEMCTL_LOG:-/run/tarnhold-systemctl.log}
echo "$*" >>"$log"

action=${1:-}
unit=${2:-}
unit=${unit%.service}
nginx=${TARNHOLD_NGINX_BIN:-/usr/sbin/nginx}
conf=${TARNHOLD_NGINX_CONF:-/etc/tarnhold-nginx/nginx.conf}

if [[ $unit != tarnhold-nginx ]]; then
  echo "Unit ${unit:-}.service not found." >&2
  exit 5
fi

pid_file() {
  local p
  p=$(sed -n 's/^[[:space:]]*pid[[:space:]]\+\([^;]*\);.*/\1/p' "$conf" 2>/dev/null | tail -n1)
  echo "${p:-/run/tarnhold-nginx.pid}"
}

master_pid() {
  local pid
  pid=$(cat "$(pid_file)" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == nginx ]] || return 1
  echo "$pid"
}

workers_of() { pgrep -P "$1"; }

wait_gone() {  # pids... ; up to 30 s
  local i p alive
  for ((i = 0; i < 1500; i++)); do
    alive=0
    for p in "$@"; do [[ -d /proc/$p ]] && alive=1; done
    ((alive)) || return 0
    sleep 0.02
  done
  return 1
}

start() {
  master_pid >/dev/null && return 0
  "$nginx" -t -q -c "$conf" || return 1
  "$nginx" -c "$conf" || return 1
  local i
  for ((i = 0; i < 100; i++)); do master_pid >/dev/null && return 0; sleep 0.05; done
  echo "Job for tarnhold-nginx.service failed." >&2
  return 1
}

stop() {
  local pid
  pid=$(master_pid) || return 0
  kill -QUIT "$pid"
  wait_gone "$pid" || { kill -KILL "$pid"; wait_gone "$pid"; }
}

case $action in
  start) start ;;
  stop) stop ;;
  restart) stop && start ;;
  reload)
    pid=$(master_pid) || {
      echo "tarnhold-nginx.service is not active, cannot reload." >&2
      exit 1
    }
    old=$(workers_of "$pid")
    "$nginx" -c "$conf" -g 'daemon on; master_process on;' -s reload 2>/dev/null ||
      "$nginx" -c "$conf" -s reload || exit 1
    # shellcheck disable=SC2086
    wait_gone $old || { echo "old workers still running after 30s" >&2; exit 1; }
    ;;
  is-active)
    if master_pid >/dev/null; then echo active; else echo inactive; exit 3; fi
    ;;
  *)
    echo "Unknown command verb $action." >&2
    exit 1
    ;;
esac
