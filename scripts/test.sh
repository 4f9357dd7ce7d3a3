#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the whole test suite against
# throwaway database servers. Prints CTest's summary; non-zero on failure.
#   scripts/test.sh [--sanitize address|thread]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    *) echo "usage: $0 [--sanitize address|thread]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

build="build"
[ -n "$sanitize" ] && build="build-$sanitize"
cmake -S . -B "$build" -G Ninja -DZELK_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"

servers_started=0
if [ -x scripts/dbservers.sh ]; then
  eval "$(bash scripts/dbservers.sh start)"
  servers_started=1
fi
cleanup() {
  if [ "$servers_started" = 1 ]; then bash scripts/dbservers.sh stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

cd "$build"
ctest --output-on-failure -j2 --timeout 600
