#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the whole test suite against
# throwaway database servers. Prints CTest's summary; non-zero on failure.
#   scripts/test.sh [--sanitize address|thread]
#
# --sanitize address builds in build-asan with ASan and UBSan (any report
# fails the test that caused it; leaks are checked); --sanitize thread builds
# in build-tsan with TSan. The client libraries (libpq, MariaDB Connector/C,
# unixODBC) are not instrumented: scripts/sanitizers/*.supp hold what they
# report that is not ours. Under a sanitizer the tests that only compile or
# install (ZelkRecord.compile_*, Install.*, Docs.*) are left out: they run no code of
# the library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() { echo "usage: $0 [--sanitize address|thread]" >&2; exit 2; }
sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) [ $# -ge 2 ] || usage; sanitize=$2; shift 2 ;;
    *) usage ;;
  esac
done
case "$sanitize" in
  "" | address | thread) ;;
  *) usage ;;
esac

bash scripts/setup.sh

# Sanitizer builds keep their debug information, for reports with lines. The
# plain build treats warnings as errors: a new warning fails the run (and CI).
case "$sanitize" in
  address) build="build-asan" options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  thread) build="build-tsan" options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) build="build" options=(-DZELK_WERROR=ON) ;;
esac
cmake -S . -B "$build" -G Ninja -DZELK_SANITIZE="$sanitize" "${options[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

supp="$root/scripts/sanitizers"
exclude=""
case "$sanitize" in
  address)
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:suppressions=$supp/asan.supp"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    exclude='^(ZelkRecord\.compile_|Install\.|Docs\.)'
    ;;
  thread)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$supp/tsan.supp"
    exclude='^(ZelkRecord\.compile_|Install\.|Docs\.)'
    ;;
esac

# Servers found running under the state file are reused and left running;
# servers this run starts are stopped on every way out: at the end, on a
# failed step, on an interrupt (scripts/run_servers.sh).
# shellcheck source=run_servers.sh
. "$root/scripts/run_servers.sh"
log=""
cleanup() {
  servers_down
  if [ -n "$log" ]; then rm -f "$log"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The servers are not ours to check: they run without the sanitizers' settings.
servers_up test env -u ASAN_OPTIONS -u LSAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS

# The servers run: a database test that skips for want of one fails instead
# (tests/support/test_servers.h). Tests that need SQL Server (ZELK_MSSQL_URL) skip.
export ZELK_REQUIRE_SERVERS=1

cd "$build"
log=$(mktemp)
status=0
if [ -n "$exclude" ]; then
  ctest --output-on-failure -j2 --timeout 900 -E "$exclude" 2>&1 | tee "$log" || status=$?
else
  ctest --output-on-failure -j2 --timeout 600 2>&1 | tee "$log" || status=$?
fi

# Skipped tests are neither passes nor failures: count and name them apart.
skipped=$(grep -cE '\(Skipped\)$' "$log" || true)
echo "test.sh: $skipped skipped (not counted as passed; SQL Server tests skip unless ZELK_MSSQL_URL is set)"
grep -E '\(Skipped\)$' "$log" | sed -E 's/^[[:space:]]*[0-9]+ - /test.sh:   skipped: /' || true
exit "$status"
