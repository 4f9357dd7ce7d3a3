#!/usr/bin/env bash
# Client instructions per Find, zelk against the bare client library, counted
# by callgrind:
#   scripts/perf-instructions.sh [postgres|mysql ...] [--rows "0 10 1000"] [--build DIR]
#                                [--build-type TYPE] [--no-insert] [--peers]
# For each driver, row count and side it runs `zelk-perf --profile SIDE
# --profile-rows R` under callgrind with 20 and with 120 Finds; the
# difference divided by 100 is the cost of one Find, connection set-up and
# seeding excluded. Prints one line per driver and row count:
#   find_instr DRIVER ROWS zelk=N raw=N ratio=X build=TYPE
# and one per driver for Insert, counted the same way (one insert of a whole
# Employees record, the key read back; --no-insert leaves it out):
#   insert_instr DRIVER zelk=N raw=N ratio=X build=TYPE
# On PostgreSQL raw is the faster of the bare client's two variants (text and
# binary results), both printed after the ratio. --peers counts, in the same
# program (zelk-peers, built when libpqxx and SOCI are installed), the
# libraries a user would pick instead, each with its ratio to raw:
#   ... pqxx=N pqxx_ratio=X soci=N soci_ratio=X   (pqxx: PostgreSQL only)
# TYPE is the CMake build type zelk-perf was built with: Release, as users
# build, unless --build-type says otherwise. The servers are
# scripts/dbservers.sh's (started when not running); zelk-perf is built (and
# the build directory, default build-perf, configured for TYPE) first.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

drivers=()
rows="0 10 1000"
build=build-perf
buildType=Release
insert=1
peers=0
while [ $# -gt 0 ]; do
  case "$1" in
    postgres|mysql) drivers+=("$1"); shift ;;
    --rows) rows=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --build-type) buildType=$2; shift 2 ;;
    --no-insert) insert=0; shift ;;
    --peers) peers=1; shift ;;
    *) echo "usage: $0 [postgres|mysql ...] [--rows \"0 10 1000\"] [--build DIR] [--build-type TYPE] [--no-insert] [--peers]" >&2; exit 2 ;;
  esac
done
[ ${#drivers[@]} -gt 0 ] || drivers=(postgres mysql)

command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 1; }
program=zelk-perf
if [ "$peers" = 1 ]; then program=zelk-peers; fi
perf=$build/bench/$program
# shellcheck source=build_type.sh
. "$root/scripts/build_type.sh"
configuredType=$(buildOfType "$build" "$buildType" "$program")
[ -x "$perf" ] || { echo "$0: $program was not built (--peers needs libpqxx-dev and libsoci-dev)" >&2; exit 1; }
eval "$(bash scripts/dbservers.sh start)"

# Instructions of one profile run of SIDE with ROWS rows, RUNS times.
instructions() {
  local side=$1 rows=$2 runs=$3 log
  log=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$perf" --driver "$driver" --profile "$side" --profile-rows "$rows" --profile-runs "$runs" 2>&1) || {
    echo "$0: $program failed:" >&2
    echo "$log" >&2
    exit 1
  }
  echo "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

perFind() {
  local side=$1 rows=$2 few many
  few=$(instructions "$side" "$rows" 20)
  many=$(instructions "$side" "$rows" 120)
  echo $(((many - few) / 100))
}

# With --peers: " pqxx=N pqxx_ratio=X soci=N soci_ratio=X" for SUFFIX ("" for
# Find, "-insert" for Insert) with ROWS rows, against RAW instructions.
peerFigures() {
  local suffix=$1 rows=$2 raw=$3 peer n out=""
  [ "$peers" = 1 ] || return 0
  for peer in pqxx soci; do
    if [ "$peer" = pqxx ] && [ "$driver" != postgres ]; then continue; fi
    n=$(perFind "$peer$suffix" "$rows")
    out+=$(awk -v p="$peer" -v n="$n" -v w="$raw" 'BEGIN { printf " %s=%d %s_ratio=%.2f", p, n, p, n / w }')
  done
  echo "$out"
}

for driver in "${drivers[@]}"; do
  if [ "$driver" = postgres ]; then
    export ZELK_HOST=$ZELK_PG_HOST ZELK_PORT=$ZELK_PG_PORT ZELK_USER=$ZELK_PG_USER
    export ZELK_PASSWORD=$ZELK_PG_PASSWORD
  else
    export ZELK_HOST=$ZELK_MYSQL_HOST ZELK_PORT=$ZELK_MYSQL_PORT ZELK_USER=$ZELK_MYSQL_USER
    export ZELK_PASSWORD=$ZELK_MYSQL_PASSWORD
  fi
  # A first plain run seeds the tenant database, outside the counts.
  "$perf" --driver "$driver" --profile raw --profile-rows 0 --profile-runs 1 >/dev/null
  for r in $rows; do
    z=$(perFind zelk "$r")
    w=$(perFind raw "$r")
    extra=""
    # PostgreSQL's bare client also runs with binary results: the faster of
    # the two is the baseline.
    if [ "$driver" = postgres ]; then
      b=$(perFind raw-binary "$r")
      extra=" raw_text=$w raw_binary=$b"
      if [ "$b" -lt "$w" ]; then w=$b; fi
    fi
    extra+=$(peerFigures "" "$r" "$w")
    awk -v d="$driver" -v r="$r" -v z="$z" -v w="$w" -v x="$extra" -v t="$configuredType" \
      'BEGIN { printf "find_instr %s %s zelk=%d raw=%d ratio=%.2f%s build=%s\n", d, r, z, w, z / w, x, t }'
  done
  if [ "$insert" = 1 ]; then
    # zelk-perf's insert profile ignores the row count.
    z=$(perFind zelk-insert 0)
    w=$(perFind raw-insert 0)
    extra=$(peerFigures -insert 0 "$w")
    awk -v d="$driver" -v z="$z" -v w="$w" -v x="$extra" -v t="$configuredType" \
      'BEGIN { printf "insert_instr %s zelk=%d raw=%d ratio=%.2f%s build=%s\n", d, z, w, z / w, x, t }'
  fi
done
