#!/usr/bin/env bash
# scripts/bench.sh tenants [postgres|mysql] [--tenants N] [--seconds S] [--fsync on|off]
# Starts a private server with max_connections = 100 (the shared test servers
# are never touched), runs zelk-tenants against it and prints its two lines;
# the server and its tenant databases go away afterwards. Defaults: 300
# tenants on PostgreSQL, 1000 on MariaDB (an empty PostgreSQL database takes
# about 7.5 MB of disk).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

driver=postgres
tenants=
seconds=10
fsync=off
while [ $# -gt 0 ]; do
  case "$1" in
    postgres|mysql) driver=$1; shift ;;
    --tenants) tenants=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --fsync) fsync=$2; shift 2 ;;
    *) echo "usage: $0 tenants [postgres|mysql] [--tenants N] [--seconds S] [--fsync on|off]" >&2
       exit 2 ;;
  esac
done

build=${ZELK_BENCH_BUILD:-build}
bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j6 --target zelk-tenants >&2

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=pw$RANDOM$RANDOM
dir=/tmp/zelk-tenants-bench.$$
script=tests/support/private_server.sh
cleanup() { bash "$script" stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
if [ "$driver" = postgres ]; then
  bash "$script" start "$dir" "$port" "$password" "-c max_connections=100 -c fsync=$fsync" >&2
else
  # MariaDB set up as a server for many tenants is: every tenant's tables
  # (five of the demo model, the model fingerprint's included) fit its table
  # caches, and it may open the files they need. Its defaults (400 table
  # definitions, and open tables cut down to what 1024 open files allow)
  # hold about 80 tenants: beyond them every first statement of a session
  # reads its tables' definitions again, a cost that grows with the tenant
  # count and falls on zelk and the bare client alike (both run here).
  tables=$(( ${tenants:-1000} * 5 + 400 ))
  files=$(( tables * 2 + 1000 ))
  bash "$script" start-mysql "$dir" "$port" "$password" \
    "--max-connections=100 --table-open-cache=$tables --table-definition-cache=$tables --innodb-open-files=$tables --open-files-limit=$files" >&2
fi

ZELK_HOST=127.0.0.1 ZELK_PORT=$port ZELK_USER=zelk ZELK_PASSWORD=$password \
  "./$build/bench/zelk-tenants" --driver "$driver" ${tenants:+--tenants "$tenants"} \
  --seconds "$seconds" --prefix zt_tenant
