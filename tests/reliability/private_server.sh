#!/usr/bin/env bash
# A private throwaway PostgreSQL for one test that must restart or stop its
# server: the shared test servers are never touched. Listens on 127.0.0.1.
#
#   private_server.sh start DIR PORT PASSWORD   initdb in DIR, start, login `zelk`
#   private_server.sh restart DIR               fast shutdown, then start again
#   private_server.sh stop DIR                  immediate shutdown, DIR removed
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

bin=$(pg_bin)
cmd=${1:-}; dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start|restart|stop DIR [PORT PASSWORD]" >&2; exit 2; }

case "$cmd" in
  start)
    port=$3; password=$4
    if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
      useradd --system --no-create-home --shell /usr/sbin/nologin postgres >/dev/null 2>&1 || true
    fi
    mkdir -p "$dir"; chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth-local=peer --auth-host=scram-sha-256 \
      --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    echo "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off" >"$dir/options"
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 \
      -v pw="$password" >/dev/null <<'SQL'
CREATE ROLE zelk LOGIN CREATEDB CREATEROLE PASSWORD :'pw';
CREATE DATABASE zelk OWNER zelk;
SQL
    ;;
  restart)
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast \
      -o "$(cat "$dir/options")" restart >/dev/null ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir" ;;
  *) echo "usage: $0 start|restart|stop DIR [PORT PASSWORD]" >&2; exit 2 ;;
esac
