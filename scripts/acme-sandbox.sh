#!/usr/bin/env bash
# A local ACME CA inside the test sandbox (scripts/sandbox.sh): pebble with
# pebble-challtestsrv as its DNS (every name resolves to 127.0.0.1, so
# HTTP-01 validation reaches the sandbox's nginx on port 80), behind a TLS
# front (a separate nginx on 127.0.0.1:443) that answers for lego's built-in
# directory host, which /etc/hosts maps to 127.0.0.1. A throwaway CA signs
# the front's certificate; lego trusts it through LEGO_CA_CERTIFICATES.
#
#   scripts/acme-sandbox.sh start STATE_DIR   start all three, print export lines
#   scripts/acme-sandbox.sh stop STATE_DIR
#
# start prints TARNHOLD_TEST_ACME=1 and LEGO_CA_CERTIFICATES. Issued
# certificates are valid for ACME_VALIDITY seconds (default a week), so
# renewals within 30 days are due at once.
set -euo pipefail
[[ ${TARNHOLD_SANDBOX:-} == 1 ]] || { echo "acme-sandbox.sh runs inside scripts/sandbox.sh" >&2; exit 2; }
[[ $# -eq 2 ]] || { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
cmd=$1
dir=$(mkdir -p "$2/acme" && cd "$2/acme" && pwd)
ACME_HOST=acme-v02.api.letsencrypt.org
say() { echo "acme-sandbox.sh: $*" >&2; }

stop() {
  for f in front.pid pebble.pid challtestsrv.pid; do
    [[ -f $dir/$f ]] || continue
    kill "$(cat "$dir/$f")" 2>/dev/null || true
    rm -f "$dir/$f"
  done
}

start() {
  if [[ ! -f $dir/server.crt ]]; then
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/ca.key" 2>/dev/null
    openssl req -x509 -new -key "$dir/ca.key" -subj /CN=sandbox-acme-ca -days 30 -out "$dir/ca.crt" 2>/dev/null
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/server.key" 2>/dev/null
    openssl req -new -key "$dir/server.key" -subj "/CN=$ACME_HOST" -out "$dir/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1\n' "$ACME_HOST" >"$dir/san.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 30 -extfile "$dir/san.ext" -out "$dir/server.crt" 2>/dev/null
  fi
  grep -q " $ACME_HOST\$" /etc/hosts || echo "127.0.0.1 $ACME_HOST" >>/etc/hosts
  cat >"$dir/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$dir/server.crt", "privateKey": "$dir/server.key",
  "httpPort": 80, "tlsPort": 5001, "ocspResponderURL": "",
  "externalAccountBindingRequired": false,
  "certificateValidityPeriod": ${ACME_VALIDITY:-604800}}}
JSON
  mkdir -p "$dir/front-tmp"
  cat >"$dir/front.conf" <<CONF
worker_processes 1;
pid $dir/front.pid;
error_log $dir/front-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $dir/front-tmp/body;
    proxy_temp_path $dir/front-tmp/proxy;
    fastcgi_temp_path $dir/front-tmp/fastcgi;
    uwsgi_temp_path $dir/front-tmp/uwsgi;
    scgi_temp_path $dir/front-tmp/scgi;
    server {
        listen 127.0.0.1:443 ssl;
        server_name $ACME_HOST;
        ssl_certificate $dir/server.crt;
        ssl_certificate_key $dir/server.key;
        # lego asks for /directory, pebble serves it at /dir.
        location = /directory {
            proxy_pass https://127.0.0.1:14000/dir;
            proxy_ssl_verify off;
            proxy_set_header Host \$host;
        }
        location / {
            proxy_pass https://127.0.0.1:14000;
            proxy_ssl_verify off;
            proxy_set_header Host \$host;
            # lego polls challenges as often as the CA allows.
            add_header Retry-After 1 always;
        }
    }
}
CONF
  pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 127.0.0.1:8053 -http01 "" \
    -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055 >"$dir/challtestsrv.log" 2>&1 &
  echo $! >"$dir/challtestsrv.pid"
  PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config "$dir/pebble.json" \
    -dnsserver 127.0.0.1:8053 >"$dir/pebble.log" 2>&1 &
  echo $! >"$dir/pebble.pid"
  nginx -c "$dir/front.conf" -g 'daemon on; master_process on;' >"$dir/front.log" 2>&1 ||
    { say "TLS front did not start, see $dir/front.log"; exit 1; }
  for _ in $(seq 100); do
    if curl -sf --cacert "$dir/ca.crt" "https://$ACME_HOST/directory" >/dev/null 2>&1; then
      printf 'export TARNHOLD_TEST_ACME=1;\nexport LEGO_CA_CERTIFICATES=%q;\n' "$dir/ca.crt"
      return
    fi
    sleep 0.1
  done
  say "pebble is not answering, see $dir/pebble.log"
  exit 1
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
