#!/usr/bin/env bash
# scripts/bench.sh noisy [postgres|mysql] [--seconds S]
# The noisy neighbour under one connection budget (bench/zelk_noisy.cpp): the
# quiet tenants' Find latencies alone and while one tenant keeps its whole
# share busy, and whether their p99 stays within 2x. Runs against the test
# servers (scripts/dbservers.sh's when they run, else servers of its own,
# stopped afterwards); its tenants are dropped at the end.
#
# ZELK_BENCH_BUILD names the build directory, absolute or relative to the
# repository (default: build); it is configured and built when needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() { echo "usage: $0 noisy [postgres|mysql] [--seconds S]" >&2; exit 2; }
driver=postgres
seconds=5
while [ $# -gt 0 ]; do
  case "$1" in
    postgres|mysql) driver=$1; shift ;;
    --seconds) seconds=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    *) usage ;;
  esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage

build=${ZELK_BENCH_BUILD:-build}
case "$build" in
  /*) ;;
  *) build=$root/$build ;;
esac
bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j4 --target zelk-noisy >&2

# shellcheck source=run_servers.sh
. "$root/scripts/run_servers.sh"
trap servers_down EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
servers_up bench

use_server "$driver"
"$build/bench/zelk-noisy" --driver "$driver" --seconds "$seconds"
