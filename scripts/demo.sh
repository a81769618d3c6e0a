#!/usr/bin/env bash
# Sets up and runs the agent's main job on local services: installs the
# packages, builds the agent, then inside a throwaway sandbox starts private
# PostgreSQL and Redis servers, writes /etc/tarnhold/config.conf (a private
# copy), runs `init` and `migration`, starts `tarnhold-agent agent`, pushes an
# example event and shows the daemon's log. On a terminal it then opens a
# shell inside the sandbox so you can push more events; elsewhere it stops
# the daemon with SIGTERM after a few seconds. Nothing outside .state/demo
# (and the build) is changed.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sandbox needs root: a normal user goes through sudo, root runs as is.
[[ $(id -u) -eq 0 ]] || exec sudo -- "$0" "$@"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNHOLD_WERROR=ON >/dev/null
ninja -C build tarnhold-agent
rm -rf .state/demo
exec scripts/sandbox.sh --state .state/demo scripts/demo-inside.sh
