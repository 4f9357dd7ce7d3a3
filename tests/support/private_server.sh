#!/usr/bin/env bash
# A private throwaway PostgreSQL or MariaDB for one test that must restart or
# stop its server: the shared test servers are never touched. Listens on
# 127.0.0.1.
#
#   private_server.sh start DIR PORT PASSWORD [OPTIONS]        PostgreSQL in DIR, login `zelk`
#   private_server.sh start-mysql DIR PORT PASSWORD [OPTIONS]  MariaDB in DIR, login `zelk`
#   private_server.sh restart DIR                     shut down, then start again
#   private_server.sh down DIR                        shut down, DIR kept for restart
#   private_server.sh stop DIR                        shut down, DIR removed
#   private_server.sh secret DIR                      prints the stored password
#                                                     secret of PostgreSQL's `zelk`
# OPTIONS: extra server command-line options, one word each, kept for
# restarts (PostgreSQL "-c name=value ...", MariaDB "--sql-mode=... ...").
# A server is made for speed, not for surviving a crash (PostgreSQL without
# fsync, full-page writes and synchronous commits; MariaDB flushing its log
# once a second), unless ZELK_PRIVATE_DURABILITY=default is set when it is
# started: then it keeps the server's own defaults.
set -euo pipefail
cd /tmp

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then echo "$d"; return; fi
  done
  echo "PostgreSQL server binaries not found" >&2; exit 1
}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

as_mysql() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u mysql -- "$@"; else "$@"; fi
}

# Starts mariadbd in the background on the settings saved in DIR and waits
# until it answers.
mysql_up() {
  local dir=$1 port extra=()
  port=$(cat "$dir/port")
  [ -s "$dir/extra" ] && read -r -a extra <"$dir/extra"
  local fast=(--innodb-flush-log-at-trx-commit=0)
  [ -f "$dir/durable" ] && fast=()
  # The soft limit of open files raised to the hard one first (a login
  # through runuser starts at 1024): the server sizes its table caches by it.
  as_mysql bash -c 'ulimit -n "$(ulimit -Hn)" 2>/dev/null; exec "$@"' mariadbd \
    mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mariadb.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadb.pid" \
    --log-error="$dir/server.log" "${fast[@]}" --skip-name-resolve \
    --tmpdir="$dir/tmp" "${extra[@]}" >/dev/null 2>&1 </dev/null &
  # Up to a minute: a loaded machine starts the server slowly.
  for _ in $(seq 1 1200); do
    if mariadb-admin --no-defaults --socket="$dir/mariadb.sock" -uroot ping >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  cat "$dir/server.log" >&2; return 1
}

mysql_down() {
  local dir=$1 pid
  [ -f "$dir/mariadb.pid" ] || return 0
  pid=$(cat "$dir/mariadb.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 400); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.025; done
  kill -9 "$pid" 2>/dev/null || true
}

cmd=${1:-}; dir=${2:-}
if [ "$cmd" != start-mysql ] && [ ! -f "$dir/port" ]; then bin=$(pg_bin); fi
[ -n "$dir" ] || { echo "usage: $0 start|restart|down|stop DIR [PORT PASSWORD]" >&2; exit 2; }

case "$cmd" in
  start)
    port=$3; password=$4; extra=${5:-}
    if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
      useradd --system --no-create-home --shell /usr/sbin/nologin postgres >/dev/null 2>&1 || true
    fi
    mkdir -p "$dir"; chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth-local=peer --auth-host=scram-sha-256 \
      --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    fast="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${ZELK_PRIVATE_DURABILITY:-}" = default ] && fast=
    echo "-c listen_addresses=127.0.0.1 -p $port -k $dir $fast $extra" >"$dir/options"
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 \
      -v pw="$password" >/dev/null <<'SQL'
CREATE ROLE zelk LOGIN CREATEDB CREATEROLE PASSWORD :'pw';
CREATE DATABASE zelk OWNER zelk;
SQL
    ;;
  start-mysql)
    port=$3; password=$4; extra=${5:-}
    if [ "$(id -u)" -eq 0 ] && ! id mysql >/dev/null 2>&1; then
      useradd --system --no-create-home --shell /usr/sbin/nologin mysql >/dev/null 2>&1 || true
    fi
    mkdir -p "$dir"; chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown mysql "$dir"
    echo "$port" >"$dir/port"
    echo "$extra" >"$dir/extra"
    if [ "${ZELK_PRIVATE_DURABILITY:-}" = default ]; then touch "$dir/durable"; fi
    # A temporary folder of its own: servers installed side by side in one
    # shared /tmp collide on the names of their temporary tables.
    mkdir -p "$dir/tmp"; [ "$(id -u)" -eq 0 ] && chown mysql "$dir/tmp"
    as_mysql env TMPDIR="$dir/tmp" mariadb-install-db --no-defaults --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
    mysql_up "$dir"
    mariadb --no-defaults --socket="$dir/mariadb.sock" -uroot <<SQL
CREATE USER 'zelk'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'zelk'@'127.0.0.1' WITH GRANT OPTION;
SQL
    ;;
  restart)
    if [ -f "$dir/port" ]; then mysql_down "$dir"; mysql_up "$dir"; exit 0; fi
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast \
      -o "$(cat "$dir/options")" restart >/dev/null ;;
  down)
    if [ -f "$dir/port" ]; then mysql_down "$dir"; exit 0; fi
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null ;;
  stop)
    if [ -f "$dir/port" ]; then mysql_down "$dir"; rm -rf "$dir"; exit 0; fi
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir" ;;
  secret)
    port=$(sed -n 's/.* -p \([0-9]*\) .*/\1/p' "$dir/options")
    as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 \
      -c "SELECT rolpassword FROM pg_authid WHERE rolname = 'zelk'" ;;
  *) echo "usage: $0 start|restart|down|stop|secret DIR [PORT PASSWORD]" >&2; exit 2 ;;
esac
