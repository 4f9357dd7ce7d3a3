#!/usr/bin/env bash
# scripts/dbservers.sh never takes a port it does not own, and a start that
# fails leaves nothing behind: no server running, no directory, no state.
#
# The stranger is the running PostgreSQL test server (ZELK_PG_PORT): a new
# state file does not record it, so a start asked to put MariaDB on its port
# must refuse after PostgreSQL has already started, and must stop that
# PostgreSQL again. The new PostgreSQL listens on ZELK_SCRIPTS_TEST_PG_PORT,
# and the MariaDB that a refused start never reaches is given
# ZELK_SCRIPTS_TEST_MY_PORT; either, when not set, is a free port picked at
# random, so that this test run in several worktrees at once does not take
# one port twice. Exit status 77: skipped, no test server is running.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${ZELK_PG_PORT:-}" ]; then
  [ "${ZELK_REQUIRE_SERVERS:-}" != 1 ] || { echo "ZELK_REQUIRE_SERVERS=1 but ZELK_PG_PORT is not set"; exit 1; }
  echo "skipped: no test server (scripts/dbservers.sh start)"
  exit 77
fi
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
fail() { echo "FAIL: $*"; exit 1; }

# A port that nothing listens on, below the kernel's ephemeral ports
# (32768 and up), where other programs' outgoing connections do not sit.
free_port() {
  local port _
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    listening "$port" || { echo "$port"; return; }
  done
  echo "FAIL: no free port between 20000 and 32000" >&2
  return 1
}

pg_port=${ZELK_SCRIPTS_TEST_PG_PORT:-$(free_port)}
my_port=${ZELK_SCRIPTS_TEST_MY_PORT:-$(free_port)}
state=$(mktemp -d /tmp/zelk-scripts-test.XXXXXX)
trap 'ZELK_DBSERVERS_STATE=$state bash "$root/scripts/dbservers.sh" stop >/dev/null 2>&1 || true; rm -rf "$state"' EXIT

listening "$pg_port" && fail "port $pg_port is taken: set ZELK_SCRIPTS_TEST_PG_PORT to a free port"

# Each case: ports, then the text the refusal must contain. The first starts
# PostgreSQL before MariaDB's port is found taken.
cases=(
  "$pg_port $ZELK_PG_PORT|port $ZELK_PG_PORT on 127.0.0.1 is in use by a program this state file"
  "$pg_port 70000|ZELK_MYSQL_TEST_PORT=70000 is not a port number"
  "$ZELK_PG_PORT $my_port|port $ZELK_PG_PORT on 127.0.0.1 is in use"
)
for c in "${cases[@]}"; do
  ports=${c%%|*} expected=${c#*|}
  read -r pg my <<<"$ports"
  status=0
  out=$(ZELK_DBSERVERS_STATE=$state ZELK_PG_TEST_PORT=$pg ZELK_MYSQL_TEST_PORT=$my \
    bash "$root/scripts/dbservers.sh" start 2>&1) || status=$?
  [ "$status" != 0 ] || fail "start on ports $pg/$my succeeded: $out"
  grep -qF -- "$expected" <<<"$out" || fail "start on ports $pg/$my: no \"$expected\" in: $out"
  if [ "$my" = "$ZELK_PG_PORT" ]; then
    grep -qF "PostgreSQL on 127.0.0.1:$pg_port" <<<"$out" || fail "PostgreSQL did not start first: $out"
  fi
  grep -q '^export' <<<"$out" && fail "start on ports $pg/$my printed settings: $out"
  # The directories it made are named in its progress lines.
  for dir in $(grep -oE '/tmp/zelk-(pg|my)\.[A-Za-z0-9]+' <<<"$out" | sort -u); do
    [ ! -e "$dir" ] || fail "start on ports $pg/$my left $dir"
  done
  [ ! -e "$state/state" ] || fail "start on ports $pg/$my left its state file"
  listening "$pg_port" && fail "start on ports $pg/$my left a server on $pg_port"
  listening "$ZELK_PG_PORT" || fail "the stranger on $ZELK_PG_PORT was stopped"
  echo "ok   ports $pg/$my: refused, nothing left"
done
