#!/usr/bin/env bash
# Runs a command as root inside throwaway namespaces (mount, pid, net, uts,
# ipc) with copy-on-write overlays over the host directories the agent
# writes, so tests can use the real paths (/etc/tarnhold/config.conf,
# /home, /var/lib/tarnhold ...) and leave the machine unchanged.
#
#   scripts/sandbox.sh [--state DIR] CMD [ARGS...]
#
# Writes land in DIR/ov/<n>/upper (a list of what the run touched). When CMD
# ends, the kernel kills every process of the pid namespace and drops every
# mount. Inside, TARNHOLD_SANDBOX=1 and TARNHOLD_SANDBOX_STATE=DIR are set,
# /usr/sbin is overlaid too (tests may place or hide executables there) and
# systemctl is a stand-in that logs its calls to /run/tarnhold-systemctl.log (see
# scripts/systemctl-standin.sh; scripts/nginx-sandbox.sh starts nginx).
set -euo pipefail

OVERLAID=(/etc /var /run /home /root /srv /opt /usr/local /usr/sbin)

if [[ "${1:-}" == "--inside" ]]; then
  state=$2
  shift 2
  n=0
  for d in "${OVERLAID[@]}"; do
    [[ -d $d ]] || continue
    mkdir -p "$state/ov/$n/upper" "$state/ov/$n/work"
    mount -t overlay "sandbox$n" -o "lowerdir=$d,upperdir=$state/ov/$n/upper,workdir=$state/ov/$n/work" "$d"
    n=$((n + 1))
  done
  # Host daemons reachable through path sockets stay out of reach.
  for d in /run/nscd /run/systemd /run/dbus; do
    [[ -d $d ]] && mount -t tmpfs tmpfs "$d"
  done
  ip link set lo up
  hostname sandbox
  # No systemd here: a stand-in systemctl (scripts/systemctl-standin.sh)
  # first in PATH and over /usr/bin/systemctl drives the sandbox's nginx.
  mkdir -p "$state/bin"
  install -m 0755 "$(dirname "$(readlink -f "$0")")/systemctl-standin.sh" "$state/bin/systemctl"
  [[ -e /usr/bin/systemctl ]] && mount --bind "$state/bin/systemctl" /usr/bin/systemctl
  export PATH="$state/bin:$PATH"
  mkdir -p "$state/work"
  cd "$state/work"
  export TARNHOLD_SANDBOX=1 TARNHOLD_SANDBOX_STATE="$state"
  exec "$@"
fi

state=""
if [[ "${1:-}" == "--state" ]]; then
  state=$2
  shift 2
fi
[[ $# -gt 0 ]] || { echo "usage: $0 [--state DIR] CMD [ARGS...]" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "sandbox.sh must run as root" >&2; exit 2; }
if [[ -z $state ]]; then
  state=$(mktemp -d /tmp/tarnhold-sandbox.XXXXXX)
fi
mkdir -p "$state"
# Services started inside run as other users (postgres); let them traverse.
chmod 0755 "$state"
self=$(readlink -f "$0")
# The command runs from a scratch directory: make a relative path absolute.
if [[ $1 == */* && -e $1 ]]; then
  cmd=$(readlink -f "$1")
  shift
  set -- "$cmd" "$@"
fi
exec unshare --mount --propagation private --pid --fork --mount-proc --net --uts --ipc \
  "$self" --inside "$(readlink -f "$state")" "$@"
