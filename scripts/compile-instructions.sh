#!/usr/bin/env bash
# Instructions of one compile, counted by callgrind over `zelk-sql compile`:
#   scripts/compile-instructions.sh [--dialect postgres|mysql|mssql] [--build DIR]
# Feeds the tool 1000 and then 2000 statements of the benchmark's shape, a
# one-table SELECT with one alias,
#   SELECT * FROM Employees eN WHERE len(eN.code)>=?
# and divides the difference by 1000, so that start-up and the catalogue
# load cancel out. Two figures:
#   full    every statement distinct (the alias is numbered), so neither the
#           compiler's memo nor the process-wide statement cache answers;
#   repeat  the same statement every time (the compiler's memo answers).
# Prints: compile_instr DIALECT full=N repeat=N
# zelk-sql is built in the build directory (default build-compiler) when missing.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

dialect=postgres
build=build-compiler
while [ $# -gt 0 ]; do
  case "$1" in
    --dialect) dialect=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--dialect postgres|mysql|mssql] [--build DIR]" >&2; exit 2 ;;
  esac
done

command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 1; }
tool=$build/cmd/zelk-sql/zelk-sql
if [ ! -x "$tool" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build" -j2 --target zelk-sql >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' Employees,Code Employees,Name Employees,DeptId Employees,CreatedOn \
  Departments,Id Departments,Name >"$work/catalog.csv"

# Statements for one run: COUNT of them, distinct or all alike.
statements() {
  local count=$1 kind=$2
  awk -v n="$count" -v kind="$kind" 'BEGIN {
    for (i = 1; i <= n; i++) {
      a = kind == "full" ? "e" i : "e"
      printf "SELECT * FROM Employees %s WHERE len(%s.code)>=?\n", a, a
    }
  }'
}

instructions() {
  local count=$1 kind=$2 log
  statements "$count" "$kind" >"$work/in.sql"
  log=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$tool" compile --dialect "$dialect" --catalog "$work/catalog.csv" \
    <"$work/in.sql" 2>&1 >"$work/out.sql") || {
    echo "$0: zelk-sql failed:" >&2
    echo "$log" >&2
    exit 1
  }
  if grep -q '^ERROR\|^RAISE' "$work/out.sql"; then
    echo "$0: a statement did not compile:" >&2
    grep -m1 '^ERROR\|^RAISE' "$work/out.sql" >&2
    exit 1
  fi
  echo "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

perCompile() {
  local kind=$1 few many
  few=$(instructions 1000 "$kind")
  many=$(instructions 2000 "$kind")
  echo $(((many - few) / 1000))
}

echo "compile_instr $dialect full=$(perCompile full) repeat=$(perCompile repeat)"
