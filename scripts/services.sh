#!/usr/bin/env bash
# Private PostgreSQL 15, Redis 7 and MariaDB 10.11 servers for the
# integration tests.
#
#   eval "$(scripts/services.sh start STATE_DIR)"   start all, print export lines
#   scripts/services.sh stop STATE_DIR              stop all (nothing running is fine)
#   scripts/services.sh redis-stop|redis-start STATE_DIR
#   scripts/services.sh pg-stop|pg-start STATE_DIR  stop/restart one, same port as before
#   scripts/services.sh mysql-stop|mysql-start STATE_DIR
#   scripts/services.sh with STATE_DIR CMD [ARGS...] start all, run CMD with the
#                                                   export lines applied, stop all
#
# start prints, on standard output only:
#   TARNHOLD_TEST_PG          postgresql://postgres@/postgres?host=SOCKDIR&port=PORT
#   TARNHOLD_TEST_PG_SOCKDIR  TARNHOLD_TEST_PG_PORT
#   TARNHOLD_TEST_REDIS_HOST  (127.0.0.1)  TARNHOLD_TEST_REDIS_PORT
#   TARNHOLD_TEST_STATE       STATE_DIR
# Inside the test sandbox, when pebble and pebble-challtestsrv are installed,
# start also runs a local ACME CA (scripts/acme-sandbox.sh) and prints
#   TARNHOLD_TEST_ACME (1)    LEGO_CA_CERTIFICATES
#   TARNHOLD_TEST_MYSQL_SOCKET  TARNHOLD_TEST_MYSQL_PORT (on 127.0.0.1)
#   TARNHOLD_TEST_MYSQL_ROOT_PASSWORD  the password of every root account
#   TARNHOLD_TEST_MYSQL_CONFIG  a credentials file for the agent (socket,
#                             an admin password, bootstrap from root allowed)
# MariaDB's anonymous accounts are dropped, as an operator would.
# Ports: TARNHOLD_PG_PORT / TARNHOLD_REDIS_PORT / TARNHOLD_MYSQL_PORT when set, else the ports of
# an earlier start in STATE_DIR, else free ports. TARNHOLD_PG_TCP=1 also has
# PostgreSQL listen on 127.0.0.1:PORT. Progress goes to standard error.
# Runs as root (the cluster belongs to the `postgres` user) or as `postgres`.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

die() { echo "services.sh: $*" >&2; exit 1; }
say() { echo "services.sh: $*" >&2; }

if [[ ${1:-} == with && $# -ge 3 ]]; then
  self=$(readlink -f "$0")
  dir=$2
  shift 2
  eval "$("$self" start "$dir")"
  trap '"$self" stop "$dir" >/dev/null 2>&1 || true' EXIT
  "$@"
  exit
fi
[[ $# -eq 2 ]] || die "usage: $0 start|stop|pg-start|pg-stop|redis-start|redis-stop|mysql-start|mysql-stop STATE_DIR | with STATE_DIR CMD..."
cmd=$1
mkdir -p "$2"
state=$(cd "$2" && pwd)
env_file=$state/services.env

as_pg() {
  if [[ $(id -u) -eq 0 ]]; then (cd / && runuser -u postgres -- "$@"); else (cd / && "$@"); fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Ports and socket directory are chosen once and kept in services.env, so
# restarts come back on the same addresses.
load_state() {
  PG_PORT="" REDIS_PORT="" PG_SOCKDIR="" PG_TCP="" MY_PORT="" MY_SOCKDIR=""
  # shellcheck disable=SC1090
  [[ -f $env_file ]] && source "$env_file"
  PG_PORT=${TARNHOLD_PG_PORT:-${PG_PORT:-$(free_port)}}
  REDIS_PORT=${TARNHOLD_REDIS_PORT:-${REDIS_PORT:-$(free_port)}}
  MY_PORT=${TARNHOLD_MYSQL_PORT:-${MY_PORT:-$(free_port)}}
  PG_TCP=${TARNHOLD_PG_TCP:-${PG_TCP:-0}}
  if [[ -z $PG_SOCKDIR ]]; then
    PG_SOCKDIR=$state/pgsock
    # A socket path is limited to 107 bytes: long state paths use /tmp.
    if (( ${#PG_SOCKDIR} + 20 > 100 )); then PG_SOCKDIR=$(mktemp -d /tmp/tarnhold-pgsock.XXXXXX); fi
  fi
  if [[ -z $MY_SOCKDIR ]]; then
    MY_SOCKDIR=$state/mysock
    if (( ${#MY_SOCKDIR} + 20 > 100 )); then MY_SOCKDIR=$(mktemp -d /tmp/tarnhold-mysock.XXXXXX); fi
  fi
  printf 'PG_PORT=%q\nREDIS_PORT=%q\nPG_SOCKDIR=%q\nPG_TCP=%q\nMY_PORT=%q\nMY_SOCKDIR=%q\n' \
    "$PG_PORT" "$REDIS_PORT" "$PG_SOCKDIR" "$PG_TCP" "$MY_PORT" "$MY_SOCKDIR" >"$env_file"
}

pg_running() { [[ -f $state/pg/data/postmaster.pid ]] && as_pg "$PG_BIN/pg_ctl" -D "$state/pg/data" status >/dev/null 2>&1; }

pg_start() {
  if [[ $(id -u) -eq 0 ]]; then
    chmod a+x "$state"
    runuser -u postgres -- test -x "$state" ||
      die "user postgres cannot reach $state (make its parent directories traversable)"
  fi
  mkdir -p "$state/pg" "$PG_SOCKDIR"
  [[ $(id -u) -eq 0 ]] && chown postgres: "$state/pg" "$PG_SOCKDIR"
  if [[ ! -f $state/pg/data/PG_VERSION ]]; then
    say "initdb $state/pg/data"
    as_pg "$PG_BIN/initdb" -D "$state/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      --no-sync --no-instructions >"$state/pg/initdb.log" 2>&1 ||
      die "initdb failed, see $state/pg/initdb.log"
  fi
  if pg_running; then say "PostgreSQL already running"; return; fi
  local listen="''"
  [[ $PG_TCP == 1 ]] && listen=127.0.0.1
  say "starting PostgreSQL on port $PG_PORT (socket dir $PG_SOCKDIR)"
  as_pg "$PG_BIN/pg_ctl" -D "$state/pg/data" -l "$state/pg/server.log" -w -t 60 \
    -o "-k $PG_SOCKDIR -p $PG_PORT -c listen_addresses=$listen -c fsync=off -c full_page_writes=off" \
    start >/dev/null || die "PostgreSQL did not start, see $state/pg/server.log"
  for _ in $(seq 100); do
    "$PG_BIN/pg_isready" -q -h "$PG_SOCKDIR" -p "$PG_PORT" && return
    sleep 0.1
  done
  die "PostgreSQL is not ready, see $state/pg/server.log"
}

pg_stop() {
  if pg_running; then
    say "stopping PostgreSQL"
    as_pg "$PG_BIN/pg_ctl" -D "$state/pg/data" -m fast -w -t 60 stop >/dev/null
  fi
}

redis_pid() {
  local pid
  pid=$(cat "$state/redis.pid" 2>/dev/null) || return 1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

redis_start() {
  if redis_pid >/dev/null; then say "Redis already running"; return; fi
  say "starting Redis on port $REDIS_PORT"
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
    --pidfile "$state/redis.pid" --logfile "$state/redis.log" --dir "$state" >/dev/null ||
    die "Redis did not start, see $state/redis.log"
  for _ in $(seq 100); do
    [[ $(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null) == PONG ]] && return
    sleep 0.1
  done
  die "Redis does not answer PING, see $state/redis.log"
}

redis_stop() {
  local pid
  pid=$(redis_pid) || return 0
  say "stopping Redis"
  kill "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$state/redis.pid"; return 0; }
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/redis.pid"
}

have_acme() {
  [[ ${TARNHOLD_SANDBOX:-} == 1 ]] && command -v pebble >/dev/null && command -v pebble-challtestsrv >/dev/null &&
    command -v lego >/dev/null && command -v nginx >/dev/null
}
acme_script=$(dirname "$(readlink -f "$0")")/acme-sandbox.sh

MY_ROOT_PASSWORD=tarnhold-test-root
MY_ADMIN_PASSWORD=tarnhold-test-admin

# Test servers trade durability for speed (the data is thrown away).
MY_FAST=(--skip-log-bin --innodb-log-file-size=4M --innodb-buffer-pool-size=16M
  --innodb-flush-method=nosync --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0)
# mariadb-install-db takes seconds: its pristine result is kept once per
# server version in /tmp and copied into each new state directory.
MY_TEMPLATE=/tmp/tarnhold-mariadb-template-$(mariadbd --version 2>/dev/null | awk '{print $3}')

my_sock() { echo "$MY_SOCKDIR/mysqld.sock"; }

my_install() {
  local dir=$1
  shift
  if [[ -d $MY_TEMPLATE/mysql ]]; then
    cp -a "$MY_TEMPLATE/." "$dir/data/"
    return
  fi
  say "mariadb-install-db $dir/data"
  # A private tmpdir: parallel installs collide on names in the shared /tmp.
  mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "$@" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve "${MY_FAST[@]}" \
    >"$dir/install.log" 2>&1 || die "mariadb-install-db failed, see $dir/install.log"
  local tmp
  tmp=$(mktemp -d "$MY_TEMPLATE.XXXXXX")
  cp -a "$dir/data/." "$tmp/" && mv -T "$tmp" "$MY_TEMPLATE" 2>/dev/null || rm -rf "$tmp"
}

my_pid() {
  local pid
  pid=$(cat "$state/my/mariadbd.pid" 2>/dev/null) || return 1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

my_client() { mariadb --no-defaults -S "$(my_sock)" -uroot "$@"; }

my_start() {
  if my_pid >/dev/null; then say "MariaDB already running"; return; fi
  local dir=$state/my run_as=()
  mkdir -p "$dir/data" "$dir/tmp" "$MY_SOCKDIR"
  if [[ $(id -u) -eq 0 ]]; then
    chmod a+x "$state"
    chown -R mysql: "$dir" "$MY_SOCKDIR"
    run_as=(--user=mysql)
  fi
  local fresh=0
  if [[ ! -d $dir/data/mysql ]]; then
    my_install "$dir" "${run_as[@]}"
    fresh=1
  fi
  say "starting MariaDB on port $MY_PORT (socket $(my_sock))"
  setsid mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${run_as[@]}" \
    --socket="$(my_sock)" --port="$MY_PORT" --bind-address=127.0.0.1 \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" \
    --performance-schema=OFF "${MY_FAST[@]}" </dev/null >/dev/null 2>&1 &
  disown
  local auth=(-p"$MY_ROOT_PASSWORD")
  [[ $fresh == 1 ]] && auth=()
  for _ in $(seq 300); do
    if my_client "${auth[@]}" -e 'SELECT 1' >/dev/null 2>&1; then
      if [[ $fresh == 1 ]]; then my_secure; fi
      return 0
    fi
    sleep 0.1
  done
  die "MariaDB does not answer, see $dir/error.log"
}

# What an operator does after install-db: no anonymous accounts, root with a
# password everywhere it exists.
my_secure() {
  local sql
  sql=$(my_client -N -e "SELECT CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host), ';') FROM mysql.user WHERE User = '';
    SELECT CONCAT('ALTER USER ', QUOTE(User), '@', QUOTE(Host), ' IDENTIFIED BY ''$MY_ROOT_PASSWORD'';') FROM mysql.user WHERE User = 'root';")
  my_client -e "$sql FLUSH PRIVILEGES;"
}

my_stop() {
  local pid
  pid=$(my_pid) || return 0
  say "stopping MariaDB"
  kill "$pid"
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

my_config() {
  local f=$state/my/agent-mysql.json
  printf '{"socket": "%s", "admin_password": "%s", "root_password": "%s", "bootstrap_root": true}\n' \
    "$(my_sock)" "$MY_ADMIN_PASSWORD" "$MY_ROOT_PASSWORD" >"$f"
  chmod 0600 "$f"
  echo "$f"
}

print_env() {
  local url="postgresql://postgres@/postgres?host=$PG_SOCKDIR&port=$PG_PORT"
  printf 'export %s=%q;\n' \
    TARNHOLD_TEST_PG "$url" \
    TARNHOLD_TEST_PG_SOCKDIR "$PG_SOCKDIR" \
    TARNHOLD_TEST_PG_PORT "$PG_PORT" \
    TARNHOLD_TEST_REDIS_HOST 127.0.0.1 \
    TARNHOLD_TEST_REDIS_PORT "$REDIS_PORT" \
    TARNHOLD_TEST_STATE "$state" \
    TARNHOLD_TEST_MYSQL_SOCKET "$(my_sock)" \
    TARNHOLD_TEST_MYSQL_PORT "$MY_PORT" \
    TARNHOLD_TEST_MYSQL_ROOT_PASSWORD "$MY_ROOT_PASSWORD" \
    TARNHOLD_TEST_MYSQL_CONFIG "$(my_config)"
}

if [[ $cmd != start && ! -f $env_file ]]; then
  [[ $cmd == stop || $cmd == *-stop ]] && exit 0
  die "nothing was started in $state"
fi
load_state
case $cmd in
  start)
    pg_start
    redis_start
    my_start
    print_env
    if have_acme; then "$acme_script" start "$state" || say "ACME CA not started"; fi
    ;;
  stop)
    if have_acme; then "$acme_script" stop "$state"; fi
    my_stop
    redis_stop
    pg_stop
    [[ $PG_SOCKDIR == /tmp/tarnhold-pgsock.* ]] && rm -rf "$PG_SOCKDIR"
    [[ $MY_SOCKDIR == /tmp/tarnhold-mysock.* ]] && rm -rf "$MY_SOCKDIR"
    true ;;
  pg-start) pg_start ;;
  pg-stop) pg_stop ;;
  redis-start) redis_start ;;
  redis-stop) redis_stop ;;
  mysql-start) my_start ;;
  mysql-stop) my_stop ;;
  *) die "unknown command $cmd" ;;
esac
