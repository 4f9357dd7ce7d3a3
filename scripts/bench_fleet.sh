#!/usr/bin/env bash
# The fleet benchmark (scripts/bench.sh fleet [--tenants N] [--rows N]
# [--moves-only]): starts two PostgreSQL and two MariaDB servers of its own
# on loopback, runs zelk-fleet-bench over N tenants (default 400) and prints
# its one line:
#   fleet servers=4 tenants=N place_ms_per_tenant=X migrate_all_s=X unchanged_all_s=X failed=N fanout_ms=X
# then zelk-fleet-move-bench, a tenant of N rows (default 100000) moved
# PostgreSQL -> MariaDB, PostgreSQL -> PostgreSQL and MariaDB -> MariaDB while
# a writer inserts:
#   fleet_move rows=N seconds=X rows_per_s=Y freeze_ms=Z verified=1 from=pg1 to=my1
#   fleet_move rows=N seconds=X rows_per_s=Y freeze_ms=Z verified=1 from=pg1 to=pg2
#   fleet_move rows=N seconds=X rows_per_s=Y freeze_ms=Z verified=1 from=my1 to=my2
# The servers and their data are removed afterwards. ZELK_BENCH_BUILD names
# the build directory (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tenants=400
rows=100000
moves_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tenants) tenants=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --moves-only) moves_only=1; shift ;;
    *) echo "usage: $0 fleet [--tenants N] [--rows N] [--moves-only]" >&2; exit 2 ;;
  esac
done
case "$tenants" in ''|*[!0-9]*) echo "--tenants needs a number" >&2; exit 2 ;; esac
case "$rows" in ''|*[!0-9]*) echo "--rows needs a number" >&2; exit 2 ;; esac

build=${ZELK_BENCH_BUILD:-build}
bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)" --target zelk-fleet-bench zelk-fleet-move-bench >&2

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

server_script=tests/support/private_server.sh
password="fleet$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')"
dirs=()
cleanup() {
  for d in "${dirs[@]}"; do bash "$server_script" stop "$d" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# Every tenant handle of the benchmark stays open and keeps a connection, so
# the servers accept more than their default number of connections.
servers=""
pids=()
for member in pg1:start pg2:start my1:start-mysql my2:start-mysql; do
  name=${member%%:*}; how=${member#*:}
  dir=/tmp/zelk-fleet-bench-$name.$$
  port=$(free_port)
  if [ "$how" = start ]; then driver=postgres; opts="-c max_connections=300"
  else driver=mysql; opts="--max-connections=300"; fi
  dirs+=("$dir")
  bash "$server_script" "$how" "$dir" "$port" "$password" "$opts" >"$dir.log" 2>&1 &
  pids+=($!)
  servers+="${servers:+,}$name=$driver@127.0.0.1:$port"
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "server ${dirs[$i]} did not start:" >&2; cat "${dirs[$i]}.log" >&2; exit 1
  fi
  rm -f "${dirs[$i]}.log"
done

export ZELK_FLEET_SERVERS=$servers ZELK_FLEET_USER=zelk ZELK_FLEET_PASSWORD=$password
if [ "$moves_only" = 0 ]; then "$build/bench/zelk-fleet-bench" --tenants "$tenants"; fi
"$build/bench/zelk-fleet-move-bench" --rows "$rows"
