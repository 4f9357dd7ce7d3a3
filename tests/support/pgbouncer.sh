#!/usr/bin/env bash
# A private pgbouncer in front of a test's PostgreSQL on 127.0.0.1, with
# pgbouncer's default settings but for the pool mode:
#
#   pgbouncer.sh start DIR PORT SERVER_PORT MODE USER   the login's secret (a
#                      SCRAM verifier, as the server stores it) in the
#                      environment variable ZELK_POOLER_SECRET
#   pgbouncer.sh stop DIR                              stops it, DIR removed
#
# Every database of the server is served (a "*" entry), so databases made
# through the pooler are reachable at once. Clients log in with SCRAM; the
# pooler logs in to the server with the keys of the client's own proof.
set -euo pipefail
cd /tmp

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cmd=${1:-}; dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start DIR PORT SERVER_PORT MODE USER | stop DIR" >&2; exit 2; }

case "$cmd" in
  start)
    port=$3; server_port=$4; mode=$5; user=$6
    [ -n "${ZELK_POOLER_SECRET:-}" ] || { echo "$0: ZELK_POOLER_SECRET is not set" >&2; exit 2; }
    command -v pgbouncer >/dev/null || { echo "$0: pgbouncer is not installed" >&2; exit 1; }
    mkdir -p "$dir"; chmod 700 "$dir"
    cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$server_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
pool_mode = $mode
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
    printf '"%s" "%s"\n' "$user" "$ZELK_POOLER_SECRET" >"$dir/userlist.txt"
    chmod 600 "$dir/pgbouncer.ini" "$dir/userlist.txt"
    [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
    as_owner pgbouncer -d -q "$dir/pgbouncer.ini"
    for _ in $(seq 1 200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
      sleep 0.05
    done
    cat "$dir/pgbouncer.log" >&2 2>/dev/null || true
    exit 1 ;;
  stop)
    if [ -f "$dir/pgbouncer.pid" ]; then
      pid=$(cat "$dir/pgbouncer.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.025; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir" ;;
  *) echo "usage: $0 start DIR PORT SERVER_PORT MODE USER | stop DIR" >&2; exit 2 ;;
esac
