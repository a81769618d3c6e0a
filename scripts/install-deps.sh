#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the agent.
# Debian's maintainer scripts are kept from starting PostgreSQL, Redis, nginx
# or MariaDB on the machine itself: the tests and the demo start private
# servers.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libpq-dev libhiredis-dev libfmt-dev nlohmann-json3-dev libcli11-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev libarchive-dev libmariadb-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev zlib1g-dev
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16 llvm
  postgresql postgresql-client redis-server redis-tools
  nginx mariadb-server mariadb-client lego pebble curl openssl
  python3 python3-bcrypt
  util-linux iproute2 procps dpkg-dev lintian systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO=sudo
created_policy=0
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  created_policy=1
fi
trap '[[ $created_policy -eq 1 ]] && $SUDO rm -f /usr/sbin/policy-rc.d' EXIT
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
