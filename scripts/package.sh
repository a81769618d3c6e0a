#!/usr/bin/env bash
# Builds the Debian package of the agent from build/ (configured and built
# here when missing: only the release binary, no tests), or from the build
# TARNHOLD_BUILD_DIR names (the tests pack the sanitized build they run):
#   scripts/package.sh [OUT_DIR]      -> OUT_DIR/tarnhold-agent_<version>_<arch>.deb
# Depends come from the binary's shared libraries (dpkg-shlibdeps) plus the
# programs the agent runs. The unit is installed but not enabled, and it
# starts only once /etc/tarnhold/config.conf exists. Removing the package
# keeps every site, backup, trash entry and certificate, and purging keeps
# the configuration files too (the operator's and nginx's): only the
# packaged files go.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(readlink -m "${1:-build/package}")

need() {
  command -v "$1" >/dev/null || { echo "package.sh: $1 not found: run scripts/install-deps.sh first" >&2; exit 1; }
}
for tool in cmake ninja dpkg-deb dpkg-shlibdeps; do need "$tool"; done
build=${TARNHOLD_BUILD_DIR:-build}
if [[ ! -x $build/src/tarnhold-agent ]]; then
  echo "package.sh: $build/src/tarnhold-agent missing: building it (release, no tests)" >&2
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNHOLD_WERROR=ON >/dev/null
  fi
  ninja -C "$build" tarnhold-agent
fi

version=$("$build"/src/tarnhold-agent --version | awk '{print $2}' | sed 's/^v//')
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
gzip -9n "$root/usr/share/man/man8/tarnhold-agent.8"
install -d "$root/usr/share/doc/tarnhold-agent"
cat >"$root/usr/share/doc/tarnhold-agent/copyright" <<'COPY'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnhold-agent
Files: *
Copyright: 2026 tarnhold developers
License: proprietary
COPY
# A native package's changelog: one entry for the packaged version.
cat >"$stage/changelog" <<CHANGES
tarnhold-agent ($version) stable; urgency=medium

  * Release $version.

 -- tarnhold developers <ops@tarnhold.invalid>  $(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")
CHANGES
gzip -9n <"$stage/changelog" >"$root/usr/share/doc/tarnhold-agent/changelog.gz"

# Shared-library dependencies, as Debian computes them.
mkdir -p "$stage/shlib/debian"
printf 'Source: tarnhold-agent\n\nPackage: tarnhold-agent\nArchitecture: any\n' >"$stage/shlib/debian/control"
shlibs=$(cd "$stage/shlib" && dpkg-shlibdeps -O "$root/usr/bin/tarnhold-agent" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

install -d -m 0755 "$root/DEBIAN"
size=$(du -sk "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CTRL
Package: tarnhold-agent
Version: $version
Architecture: $arch
Maintainer: tarnhold developers <ops@tarnhold.invalid>
Installed-Size: $size
Section: admin
Priority: optional
Depends: $shlibs, passwd, procps, lego
Recommends: nginx, logrotate, postgresql-client, mariadb-client
Description: host agent of the tarnhold web-hosting control panel
 Pops the panel's events from Redis and does the work on the host: nginx
 vhosts, hosting accounts, MySQL databases, TLS certificates, uploads,
 archives and backups; posts host, nginx and traffic metrics.
CTRL

# The logrotate file is the operator's to edit: kept over upgrades.
(cd "$root" && find etc -type f | sed 's|^|/|') >"$root/DEBIAN/conffiles"

cat >"$root/DEBIAN/postinst" <<'POST'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  install -d -m 0750 /etc/tarnhold /etc/tarnhold/db /etc/tarnhold/vhosts.d
  install -d -m 0700 /etc/tarnhold/db/secrets /etc/tarnhold/ssl
  install -d -m 0755 /etc/tarnhold-nginx/conf.d /etc/tarnhold-nginx/sites-enabled /etc/tarnhold-nginx/upstreams
  install -d -m 0755 /opt/tarnhold/templates
  install -d -m 0711 /var/lib/tarnhold
  install -d -m 0700 /var/lib/tarnhold/trash /var/lib/tarnhold/backups /var/lib/tarnhold/tmp /var/lib/tarnhold/tmp/uploads
  install -d -m 0755 /var/lib/tarnhold-nginx /var/lib/tarnhold-nginx/temp /var/lib/tarnhold-nginx/cache /var/log/tarnhold-nginx
  # Each site's nginx logs: a root-owned directory per domain, made by the agent.
  install -d -m 0755 /var/log/tarnhold-nginx/sites
  install -d -m 0700 /var/backups/tarnhold-nginx
  # The base nginx configuration only when there is none: an operator's or
  # the agent's own file is never replaced (and never prompted about).
  if [ ! -e /etc/tarnhold-nginx/nginx.conf ]; then
    install -m 0644 /usr/share/tarnhold-agent/nginx.conf /etc/tarnhold-nginx/nginx.conf
  fi
  if [ -d /run/systemd/system ]; then systemctl daemon-reload >/dev/null || true; fi
fi
exit 0
POST
cat >"$root/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  deb-systemd-invoke stop tarnhold-agent.service >/dev/null 2>&1 || true
fi
exit 0
PRERM
cat >"$root/DEBIAN/postrm" <<'POSTRM'
#!/bin/sh
set -e
# Sites, backups, trash, certificates and the operator's configuration stay.
if [ -d /run/systemd/system ]; then systemctl daemon-reload >/dev/null || true; fi
exit 0
POSTRM
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm" "$root/DEBIAN/postrm"

mkdir -p "$out"
deb="$out/tarnhold-agent_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
# lintian's verdict at its default level is printed for the operator; the
# package tests hold it to no errors and no warnings.
if command -v lintian >/dev/null; then lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' >&2 || true; fi
echo "$deb"
