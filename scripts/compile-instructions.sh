#!/usr/bin/env bash
# Instructions of one compile, counted by callgrind over `zelk-sql compile`
# and over the library alone:
#   scripts/compile-instructions.sh [--dialect postgres|mysql|mssql|all] [--build DIR]
#                                   [--build-type TYPE]
# Feeds the tool 1000 and then 2000 statements of one shape, every column
# and one more under an alias, filtered by a function of a column,
#   SELECT *, code AS cN FROM Employees WHERE len(code)>=?
# and divides the difference by 1000, so that start-up and the catalogue
# load cancel out. Two figures:
#   full    every statement distinct (the alias is numbered), so neither the
#           compiler's memo nor the process-wide statement cache answers;
#   repeat  the same statement every time (the compiler's memo answers).
# full and repeat count the whole tool, as a user runs it (reading standard
# input, splitting lines, printing the answers); lib_full and lib_repeat count
# the same statements handed to the library by zelk-compile-count
# (bench/compile_count.cpp), inside its compiling loop alone.
# Prints one line per dialect (all: the three):
#   compile_instr DIALECT full=N repeat=N lib_full=N lib_repeat=N build=TYPE shape="SELECT ..."
# TYPE is the CMake build type of both programs: Release unless --build-type
# says otherwise; they are built in the build directory (default
# build-compiler), configured for TYPE, first.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

dialects=(postgres)
build=build-compiler
buildType=Release
while [ $# -gt 0 ]; do
  case "$1" in
    --dialect)
      case "$2" in
        postgres|mysql|mssql) dialects=("$2") ;;
        all) dialects=(postgres mysql mssql) ;;
        *) echo "$0: --dialect must be postgres, mysql, mssql or all" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --build) build=$2; shift 2 ;;
    --build-type) buildType=$2; shift 2 ;;
    *) echo "usage: $0 [--dialect postgres|mysql|mssql|all] [--build DIR] [--build-type TYPE]" >&2; exit 2 ;;
  esac
done

command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 1; }
tool=$build/cmd/zelk-sql/zelk-sql
counter=$build/bench/zelk-compile-count
# shellcheck source=build_type.sh
. "$root/scripts/build_type.sh"
configuredType=$(buildOfType "$build" "$buildType" zelk-sql zelk-compile-count)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' Employees,Code Employees,Name Employees,DeptId Employees,CreatedOn \
  Departments,Id Departments,Name >"$work/catalog.csv"

shape='SELECT *, code AS cN FROM Employees WHERE len(code)>=?'

# Statements for one run: COUNT of them, distinct (the alias numbered) or all
# alike.
statements() {
  local count=$1 kind=$2
  awk -v n="$count" -v kind="$kind" -v shape="$shape" 'BEGIN {
    for (i = 1; i <= n; i++) {
      s = shape
      sub(/cN/, kind == "full" ? "c" i : "c", s)
      print s
    }
  }'
}

# Instructions of one run over COUNT statements of KIND: through the tool
# (who=tool) or through the library alone (who=lib).
instructions() {
  local count=$1 kind=$2 who=$3 log
  statements "$count" "$kind" >"$work/in.sql"
  if [ "$who" = tool ]; then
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
  else
    log=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      --toggle-collect='*compileStatements*' \
      "$counter" --dialect "$dialect" --catalog "$work/catalog.csv" \
      <"$work/in.sql" 2>&1) || {
      echo "$0: zelk-compile-count failed:" >&2
      echo "$log" >&2
      exit 1
    }
  fi
  echo "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

perCompile() {
  local kind=$1 who=$2 few many
  few=$(instructions 1000 "$kind" "$who")
  many=$(instructions 2000 "$kind" "$who")
  echo $(((many - few) / 1000))
}

for dialect in "${dialects[@]}"; do
  echo "compile_instr $dialect full=$(perCompile full tool) repeat=$(perCompile repeat tool)" \
    "lib_full=$(perCompile full lib) lib_repeat=$(perCompile repeat lib)" \
    "build=$configuredType shape=\"$shape\""
done
