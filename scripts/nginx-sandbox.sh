#!/usr/bin/env bash
# The agent's nginx inside the test sandbox (scripts/sandbox.sh): a minimal
# /etc/tarnhold-nginx and the real Debian nginx, driven through the systemctl
# stand-in like the agent drives it.
#
#   scripts/nginx-sandbox.sh setup    write /etc/tarnhold-nginx/nginx.conf
#                                     (master on 127.0.0.1:80, pid
#                                     /run/tarnhold-nginx.pid, includes of
#                                     conf.d/*.conf and sites-enabled/*.conf,
#                                     a default page "tarnhold-nginx ok")
#   scripts/nginx-sandbox.sh start    setup when needed, then systemctl start
#   scripts/nginx-sandbox.sh stop     systemctl stop
#   scripts/nginx-sandbox.sh pid      print the master pid (exit 1 when stopped)
#
# Suites (sites, certificates) drop vhosts into sites-enabled/ or conf.d/
# and call the agent; nothing here is needed outside the sandbox.
set -euo pipefail
[[ ${TARNHOLD_SANDBOX:-} == 1 ]] || { echo "nginx-sandbox.sh runs inside scripts/sandbox.sh" >&2; exit 2; }

conf_dir=/etc/tarnhold-nginx
pid_file=/run/tarnhold-nginx.pid

setup() {
  mkdir -p "$conf_dir/conf.d" "$conf_dir/sites-enabled" "$conf_dir/upstreams" \
    /var/log/tarnhold-nginx /var/lib/tarnhold-nginx/temp /var/lib/tarnhold-nginx/cache \
    /var/www/tarnhold-default
  echo "tarnhold-nginx ok" >/var/www/tarnhold-default/index.html
  cat >"$conf_dir/mime.types" <<'MIME'
types {
    text/html html htm;
    text/plain txt;
}
MIME
  cat >"$conf_dir/nginx.conf" <<'CONF'
user www-data;
worker_processes 2;
pid /run/tarnhold-nginx.pid;
error_log /var/log/tarnhold-nginx/error.log;

events {
    worker_connections 256;
}

http {
    include mime.types;
    access_log /var/log/tarnhold-nginx/access.log;
    client_body_temp_path /var/lib/tarnhold-nginx/temp/body;
    proxy_temp_path /var/lib/tarnhold-nginx/temp/proxy;
    fastcgi_temp_path /var/lib/tarnhold-nginx/temp/fastcgi;
    uwsgi_temp_path /var/lib/tarnhold-nginx/temp/uwsgi;
    scgi_temp_path /var/lib/tarnhold-nginx/temp/scgi;

    server {
        listen 127.0.0.1:80 default_server;
        root /var/www/tarnhold-default;
    }

    include /etc/tarnhold-nginx/conf.d/*.conf;
    include /etc/tarnhold-nginx/sites-enabled/*.conf;
}
CONF
}

case ${1:-} in
  setup) setup ;;
  start)
    [[ -f $conf_dir/nginx.conf ]] || setup
    systemctl start tarnhold-nginx
    ;;
  stop) systemctl stop tarnhold-nginx ;;
  pid)
    pid=$(cat "$pid_file" 2>/dev/null) && [[ -d /proc/$pid ]] && echo "$pid"
    ;;
  *) echo "usage: $0 setup|start|stop|pid" >&2; exit 2 ;;
esac
