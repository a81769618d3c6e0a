#!/usr/bin/env bash
# Sets up and shows the whole agent at work on local services: installs the
# packages, builds the agent, then inside a throwaway sandbox
# (scripts/demo-inside.sh) starts private PostgreSQL, Redis, MariaDB, a local
# ACME CA and nginx, registers the node, starts `tarnhold-agent agent` and
# plays the panel (scripts/demo-tour.py): a hosting account, a site over HTTP,
# its certificate and HTTPS, a database and a login, an upload, a backup and
# the metrics posts. On a terminal it then opens a shell inside the sandbox
# with the daemon running; elsewhere it stops the daemon with SIGTERM and
# shows its exit status. Nothing outside .state/demo (and the build) changes.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sandbox needs root: a normal user goes through sudo, root runs as is.
[[ $(id -u) -eq 0 ]] || exec sudo -- "$0" "$@"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNHOLD_WERROR=ON >/dev/null
ninja -C build tarnhold-agent
rm -rf .state/demo
exec scripts/sandbox.sh --state .state/demo scripts/demo-inside.sh
