#!/usr/bin/env bash
# scripts/bench.sh tenants [postgres|mysql] [--placement database|schema]
#                          [--tenants N] [--hot N] [--seconds S] [--durability default|fast]
# Starts a private server at its default settings (PostgreSQL: max_connections
# 100; the shared test servers are never touched), runs zelk-tenants against
# it and prints its lines; the server and its tenant databases go away
# afterwards. --durability default (the default) keeps the server's own
# durability (PostgreSQL with fsync, full-page writes and synchronous
# commits; MariaDB flushing its log at each commit); fast turns them off, as
# the test servers run. Defaults: 300 tenants on PostgreSQL, 1000 on MariaDB
# (an empty PostgreSQL database takes about 7.5 MB of disk). --placement
# schema (PostgreSQL) puts the tenants in schemas of one shared database.
# --hot: how many tenants take half the load (default 1% of them), to
# compare tenant counts with the same hot set.
#
# ZELK_BENCH_BUILD names the build directory, absolute or relative to the
# repository (default: build); it is configured and built when needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  echo "usage: $0 tenants [postgres|mysql] [--placement database|schema] [--tenants N]" \
    "[--hot N] [--seconds S] [--durability default|fast]" >&2
  exit 2
}
driver=postgres
tenants=
hot=
seconds=10
durability=default
placement=database
while [ $# -gt 0 ]; do
  case "$1" in
    postgres|mysql) driver=$1; shift ;;
    --tenants) tenants=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    --hot) hot=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    --seconds) seconds=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    --durability) durability=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    --placement) placement=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    *) usage ;;
  esac
done
[[ -z "$tenants" || "$tenants" =~ ^[1-9][0-9]*$ ]] || usage
[[ -z "$hot" || "$hot" =~ ^[1-9][0-9]*$ ]] || usage
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
[[ "$durability" = default || "$durability" = fast ]] || usage
[[ "$placement" = database || ( "$placement" = schema && "$driver" = postgres ) ]] || usage

build=${ZELK_BENCH_BUILD:-build}
case "$build" in
  /*) ;;
  *) build=$root/$build ;;
esac
bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j4 --target zelk-tenants >&2

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=pw$RANDOM$RANDOM
dir=/tmp/zelk-tenants-bench.$$
script=tests/support/private_server.sh
cleanup() { bash "$script" stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$durability" = default ]; then export ZELK_PRIVATE_DURABILITY=default; fi
if [ "$driver" = postgres ]; then
  bash "$script" start "$dir" "$port" "$password" >&2
else
  bash "$script" start-mysql "$dir" "$port" "$password" >&2
fi

echo "bench_tenants: durability=$durability build_dir=$build" >&2
ZELK_HOST=127.0.0.1 ZELK_PORT=$port ZELK_USER=zelk ZELK_PASSWORD=$password \
  "$build/bench/zelk-tenants" --driver "$driver" --placement "$placement" \
  ${tenants:+--tenants "$tenants"} ${hot:+--hot "$hot"} --seconds "$seconds" --prefix zt_tenant
