#!/usr/bin/env bash
# Runs the benchmark program end to end against a local server:
#   scripts/bench.sh [postgres|mysql] [--rows N] [--runs N]
# Sets the machine up, builds, starts a throwaway server (or reuses the one
# scripts/dbservers.sh started), makes sure the tenant database "dbTest"
# exists with N rows in Employees (default 5), then runs zelk-bench and
# prints its output: one time line and one count line per run, then the
# average. Last comes one summary line from the runs' microseconds:
#   bench.sh: postgres runs=10000 rows=5 mean=93.4us p50=88us p99=160us
# Servers this script started are stopped on every way out; servers it
# found running under the state file are left running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# scripts/bench.sh fleet [--tenants N] [--rows N] [--moves-only]: the fleet benchmark on four
# servers, then a tenant moved between them (fleet_move lines).
if [ "${1:-}" = fleet ]; then shift; exec bash scripts/bench_fleet.sh "$@"; fi
# scripts/bench.sh tenants [postgres|mysql] [--tenants N] [--hot N] [--seconds S]
# [--durability default|fast]: many tenants on one private server at its
# default settings (see scripts/bench_tenants.sh).
if [ "${1:-}" = tenants ]; then shift; exec bash scripts/bench_tenants.sh "$@"; fi
# scripts/bench.sh peers [postgres|mysql] [--rows "..."]: client instructions
# per Find (0, 10, 100 and 1000 rows) and Insert of zelk, the bare clients,
# libpqxx and SOCI in one program (scripts/perf-instructions.sh --peers).
if [ "${1:-}" = peers ]; then
  shift
  exec bash scripts/perf-instructions.sh --peers --rows "0 10 100 1000" "$@"
fi
# scripts/bench.sh noisy [postgres|mysql] [--seconds S]: the quiet tenants' Find
# p99 alone and beside a tenant that keeps its share of the budget busy.
if [ "${1:-}" = noisy ]; then shift; exec bash scripts/bench_noisy.sh "$@"; fi

usage() { echo "usage: $0 [postgres|mysql] [--rows N] [--runs N]" >&2; exit 2; }
driver=postgres
rows=5
runs=10000
while [ $# -gt 0 ]; do
  case "$1" in
    postgres|mysql) driver=$1; shift ;;
    --rows) rows=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    --runs) runs=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    *) usage ;;
  esac
done
[[ "$rows" =~ ^[0-9]+$ ]] || usage
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || usage

bash scripts/setup.sh >&2
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target zelk-bench >&2

# shellcheck source=run_servers.sh
. "$root/scripts/run_servers.sh"
times=""
cleanup() {
  servers_down
  if [ -n "$times" ]; then rm -f "$times"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
servers_up bench

use_server "$driver"

# One run creates and migrates the tenant database, then the rows are seeded.
./build/cmd/main/zelk-bench --driver "$driver" --runs 1 >/dev/null
# Names as the migration created them: quoted, so PostgreSQL keeps their case.
if [ "$driver" = postgres ]; then q='"'; else q='`'; fi
n() { printf '%s%s%s' "$q" "$1" "$q"; }
cols=""
for c in Code Title FirstName LastName BasicSalary CreatedOn CreatedBy Gender BirthDate \
         Address Phone Email; do
  cols+="${cols:+, }$(n "$c")"
done
seed="DELETE FROM $(n WorkingDays); DELETE FROM $(n Employees);"
for i in $(seq 1 "$rows"); do
  seed+=" INSERT INTO $(n Employees) ($cols) VALUES ('E$i', 'Engineer', 'First$i', 'Last$i',"
  seed+=" 1000, '2024-01-01 00:00:00', 'bench', TRUE, '1990-01-01 00:00:00', 'Street $i',"
  seed+=" '555-$i', 'e$i@example.com');"
done
if [ "$driver" = postgres ]; then
  PGPASSWORD=$ZELK_PASSWORD psql -q -h "$ZELK_HOST" -p "$ZELK_PORT" -U "$ZELK_USER" -d dbTest \
    -v ON_ERROR_STOP=1 -c "$seed" >/dev/null
else
  MYSQL_PWD=$ZELK_PASSWORD mariadb -h "$ZELK_HOST" -P "$ZELK_PORT" -u "$ZELK_USER" dbTest \
    -e "$seed"
fi

times=$(mktemp)
./build/cmd/main/zelk-bench --driver "$driver" --runs "$runs" --times-file "$times"

# The printed figures are whole milliseconds; the summary comes from each
# run's microseconds (nearest-rank percentiles).
sort -n "$times" | awk -v driver="$driver" -v rows="$rows" '
  { us[NR] = $1; total += $1 }
  function rank(p,  r) { r = int((p * NR + 99) / 100); return us[r < 1 ? 1 : r] }
  END {
    if (NR == 0) exit 1
    printf "bench.sh: %s runs=%d rows=%d mean=%.1fus p50=%dus p99=%dus\n",
      driver, NR, rows, total / NR, rank(50), rank(99)
  }'
