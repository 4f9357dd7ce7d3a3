#!/usr/bin/env bash
# Throwaway database servers for the test suite: PostgreSQL 15 and MariaDB 10.11,
# each in a fresh temporary directory, listening on 127.0.0.1 only.
#
#   scripts/dbservers.sh start   start both (or reuse the ones this state file
#                                records); prints `export VAR=...` lines for eval
#   scripts/dbservers.sh env     prints the same lines for running servers
#   scripts/dbservers.sh stop    stops both and removes their directories
#
# Variables: ZELK_PG_URL, ZELK_PG_HOST/PORT/USER/PASSWORD, ZELK_MYSQL_DSN,
# ZELK_MYSQL_HOST/PORT/USER/PASSWORD. The login `zelk` may create databases
# and roles/users; its password is random per start. Ports can be changed with
# ZELK_PG_TEST_PORT and ZELK_MYSQL_TEST_PORT, the state file's directory with
# ZELK_DBSERVERS_STATE. Progress goes to stderr, so stdout holds only the
# export lines.
#
# The state file is what makes servers ours: only the servers it records are
# reused or stopped. A port that something else listens on is never taken
# for ours: start fails and says so. A start that fails stops what it had
# started, removes its directories and prints the server's own log lines.
set -euo pipefail

PG_PORT=${ZELK_PG_TEST_PORT:-55432}
MY_PORT=${ZELK_MYSQL_TEST_PORT:-53306}
STATE_DIR=${ZELK_DBSERVERS_STATE:-/tmp/zelk-dbservers}
STATE="$STATE_DIR/state"
LOGIN=zelk
# Server processes run as other users: keep our working directory readable to them.
cd /tmp

log() { echo "dbservers: $*" >&2; }

# The last lines of a server's log, where it says why it did not start.
show_log() {
  local file=$1
  [ -f "$file" ] || return 0
  log "the last lines of $file:"
  tail -n 25 "$file" | sed 's/^/dbservers:   /' >&2
}

# True when something accepts connections on 127.0.0.1:PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

require_port_number() {
  local port=$1 variable=$2
  if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    log "$variable=$port is not a port number (1 to 65535)"
    return 1
  fi
}

require_free_port() {
  local port=$1 what=$2 variable=$3
  if port_in_use "$port"; then
    log "port $port on 127.0.0.1 is in use by a program this state file ($STATE) does not"
    log "record; it is not ours to use or stop. Choose a free port for $what with $variable."
    return 1
  fi
}

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then echo "$d"; return; fi
  done
  log "PostgreSQL server binaries not found (install postgresql)"; exit 1
}

# Runs a command as the unprivileged owner of a server when we are root.
as_user() {
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

server_user() {
  if [ "$(id -u)" -ne 0 ]; then id -un; return; fi
  if id "$1" >/dev/null 2>&1; then echo "$1"; return; fi
  useradd --system --no-create-home --shell /usr/sbin/nologin "$1" >/dev/null 2>&1 || true
  echo "$1"
}

pg_running() {
  [ -f "$STATE" ] || return 1
  # shellcheck disable=SC1090
  . "$STATE"
  [ -n "${PG_DIR:-}" ] && [ -f "$PG_DIR/data/postmaster.pid" ] &&
    kill -0 "$(head -1 "$PG_DIR/data/postmaster.pid")" 2>/dev/null
}

my_running() {
  [ -f "$STATE" ] || return 1
  # shellcheck disable=SC1090
  . "$STATE"
  [ -n "${MY_DIR:-}" ] && [ -f "$MY_DIR/mariadb.pid" ] &&
    kill -0 "$(cat "$MY_DIR/mariadb.pid")" 2>/dev/null
}

start_pg() {
  local bin user dir pwfile
  bin=$(pg_bin)
  require_free_port "$PG_PORT" PostgreSQL ZELK_PG_TEST_PORT
  user=$(server_user postgres)
  dir=$(mktemp -d /tmp/zelk-pg.XXXXXX)
  PG_DIR=$dir
  PG_USER_OS=$user
  save_state
  chmod 755 "$dir"
  chown "$user" "$dir"
  pwfile="$dir/pw"
  echo "$PASSWORD" >"$pwfile"
  chown "$user" "$pwfile"
  chmod 600 "$pwfile"
  as_user "$user" "$bin/initdb" -D "$dir/data" -U postgres --auth-local=peer \
    --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { log "PostgreSQL's initdb failed"; show_log "$dir/initdb.log"; return 1; }
  rm -f "$pwfile"
  as_user "$user" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null || { log "PostgreSQL did not start"; show_log "$dir/server.log"; return 1; }
  as_user "$user" "$bin/psql" -h "$dir" -p "$PG_PORT" -U postgres -d postgres -qAt \
    -v ON_ERROR_STOP=1 -v pw="$PASSWORD" -v login="$LOGIN" >/dev/null <<'SQL'
CREATE ROLE :"login" LOGIN CREATEDB CREATEROLE PASSWORD :'pw';
-- A server-level connection string names no database, and PostgreSQL then
-- connects to the database named like the login.
CREATE DATABASE :"login" OWNER :"login";
SQL
  log "PostgreSQL on 127.0.0.1:$PG_PORT ($dir)"
}

start_my() {
  local user dir
  require_free_port "$MY_PORT" MariaDB ZELK_MYSQL_TEST_PORT
  user=$(server_user mysql)
  dir=$(mktemp -d /tmp/zelk-my.XXXXXX)
  MY_DIR=$dir
  save_state
  chmod 755 "$dir"
  chown "$user" "$dir"
  as_user "$user" mariadb-install-db --no-defaults --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    { log "mariadb-install-db failed"; show_log "$dir/install.log"; return 1; }
  # Started directly (as root it drops to `user` itself), so that $! is the
  # server: a start that fails can stop it before it has written its pid file.
  local run_as=()
  [ "$(id -u)" -ne 0 ] || run_as=(--user="$user")
  mariadbd --no-defaults "${run_as[@]}" --datadir="$dir/data" --socket="$dir/mariadb.sock" \
    --port="$MY_PORT" --bind-address=127.0.0.1 --pid-file="$dir/mariadb.pid" \
    --log-error="$dir/server.log" --innodb-flush-log-at-trx-commit=0 --skip-name-resolve \
    --max-connections=300 >/dev/null 2>&1 &
  MY_PID=$!
  save_state
  local i up=0
  for i in $(seq 1 120); do
    if mariadb-admin --no-defaults --socket="$dir/mariadb.sock" -uroot ping >/dev/null 2>&1; then
      up=1
      break
    fi
    kill -0 "$MY_PID" 2>/dev/null || break
    sleep 0.25
  done
  [ "$up" = 1 ] || { log "MariaDB did not start"; show_log "$dir/server.log"; return 1; }
  mariadb --no-defaults --socket="$dir/mariadb.sock" -uroot <<SQL ||
CREATE USER '$LOGIN'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$LOGIN'@'127.0.0.1' WITH GRANT OPTION;
SQL
    { log "MariaDB refused the login's creation"; show_log "$dir/server.log"; return 1; }
  log "MariaDB on 127.0.0.1:$MY_PORT ($dir)"
}

print_env() {
  # shellcheck disable=SC1090
  . "$STATE"
  cat <<EOF
export ZELK_PG_HOST=127.0.0.1
export ZELK_PG_PORT=$PG_PORT
export ZELK_PG_USER=$LOGIN
export ZELK_PG_PASSWORD=$PASSWORD
export ZELK_PG_URL='postgres://$LOGIN:$PASSWORD@127.0.0.1:$PG_PORT/postgres?sslmode=disable'
export ZELK_MYSQL_HOST=127.0.0.1
export ZELK_MYSQL_PORT=$MY_PORT
export ZELK_MYSQL_USER=$LOGIN
export ZELK_MYSQL_PASSWORD=$PASSWORD
export ZELK_MYSQL_DSN='$LOGIN:$PASSWORD@tcp(127.0.0.1:$MY_PORT)/?multiStatements=true&parseTime=true&loc=Local'
EOF
}

save_state() {
  mkdir -p "$STATE_DIR"
  chmod 700 "$STATE_DIR"
  cat >"$STATE" <<EOF
PASSWORD=$PASSWORD
PG_DIR=${PG_DIR:-}
PG_USER_OS=${PG_USER_OS:-}
PG_PORT=$PG_PORT
MY_DIR=${MY_DIR:-}
MY_PID=${MY_PID:-}
MY_PORT=$MY_PORT
EOF
  chmod 600 "$STATE"
}

# Servers found running under this state file must be the ones asked for:
# a port given explicitly that is not the recorded one is refused.
check_recorded_ports() {
  local pg=${ZELK_PG_TEST_PORT:-$PG_PORT} my=${ZELK_MYSQL_TEST_PORT:-$MY_PORT}
  if [ "$pg" != "$PG_PORT" ] || [ "$my" != "$MY_PORT" ]; then
    log "the servers of $STATE run on ports $PG_PORT and $MY_PORT, not $pg and $my:"
    log "stop them first (scripts/dbservers.sh stop) or use another ZELK_DBSERVERS_STATE"
    return 1
  fi
}

cmd_start() {
  if pg_running && my_running; then
    check_recorded_ports
    print_env
    return
  fi
  # Start from scratch: whatever half is left over goes away first.
  cmd_stop >/dev/null 2>&1 || true
  PG_PORT=${ZELK_PG_TEST_PORT:-55432} MY_PORT=${ZELK_MYSQL_TEST_PORT:-53306}
  require_port_number "$PG_PORT" ZELK_PG_TEST_PORT
  require_port_number "$MY_PORT" ZELK_MYSQL_TEST_PORT
  PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  PG_DIR="" MY_DIR="" MY_PID="" PG_USER_OS=""
  # Every step records what it made in the state file before making it, so
  # that a failure, or an interruption, stops and removes exactly that.
  trap 'cmd_stop >/dev/null 2>&1' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  start_pg
  start_my
  trap - EXIT INT TERM
  print_env
}

cmd_stop() {
  [ -f "$STATE" ] || return 0
  # shellcheck disable=SC1090
  . "$STATE"
  if [ -n "${PG_DIR:-}" ] && [ -d "$PG_DIR/data" ]; then
    as_user "${PG_USER_OS:-postgres}" "$(pg_bin)/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  local pid=""
  if [ -n "${MY_DIR:-}" ] && [ -f "$MY_DIR/mariadb.pid" ]; then
    pid=$(cat "$MY_DIR/mariadb.pid")
  elif [ -n "${MY_PID:-}" ] && [ -n "${MY_DIR:-}" ] &&
    tr '\0' ' ' <"/proc/$MY_PID/cmdline" 2>/dev/null | grep -qF -- "--datadir=$MY_DIR/data"; then
    # Started but not yet up: the process recorded at start, if it is still
    # the server of this directory.
    pid=$MY_PID
  fi
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 80); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  fi
  [ -n "${PG_DIR:-}" ] && rm -rf "$PG_DIR"
  [ -n "${MY_DIR:-}" ] && rm -rf "$MY_DIR"
  rm -f "$STATE"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  env)
    if pg_running && my_running; then print_env; else log "servers are not running"; exit 1; fi ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac
