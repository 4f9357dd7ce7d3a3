#!/usr/bin/env bash
# Compiles every ```cpp block of one Markdown file as the reader would write
# it, with -Wall -Wextra -Werror, and runs the programs marked to run.
#
#   check_docs.sh FILE.md CXX INCLUDE_DIR PRELUDE_DIR [LINK_ARG...]
#
# The markers, an HTML comment on the line right before a block's fence
# (docs/README.md shows them to writers):
#   (none)                          the block is a translation unit of its own
#   <!-- doc-test: continues -->    the block goes on the previous block's unit
#   <!-- doc-test: body NAME -->    the block is the body of a function, after
#                                   PRELUDE_DIR/NAME.h, which declares what it uses
#   <!-- doc-test: ... run -->      the unit is a program: it is linked and run
#                                   against the PostgreSQL test server, with
#                                   APP_DB_HOST, APP_DB_PORT, APP_DB_USER and
#                                   APP_DB_PASSWORD set from ZELK_PG_*
#   <!-- doc-test: output -->       before a block of any language: what the
#                                   last unit marked "run" prints, exactly
# A unit with a main() is linked even when it is not run. Exit status 77
# means "skipped" (a run without a test server and without
# ZELK_REQUIRE_SERVERS=1).
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 FILE.md CXX INCLUDE_DIR PRELUDE_DIR [LINK_ARG...]" >&2; exit 2; }
md=$1 cxx=$2 include=$3 preludes=$4
shift 4
link_args=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Splits the file into units: $work/N.cpp, with $work/N.run marking the ones
# to run and $work/N.line holding the line of the block that starts it.
units=0 in_block=0 marker="" line_no=0 current="" wrapped=0
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  if [ "$in_block" = 2 ]; then
    # A block in another language: skipped to its end, so that a fence
    # shown inside it (as docs/README.md does) is not taken for a block.
    [[ "$line" =~ ^\`\`\`[[:space:]]*$ ]] && in_block=0
    continue
  fi
  if [ "$in_block" = 1 ]; then
    if [[ "$line" =~ ^\`\`\`[[:space:]]*$ ]]; then
      in_block=0
      [ "$wrapped" = 1 ] && echo "}" >>"$current"
      marker="" wrapped=0
    else
      printf '%s\n' "$line" >>"$current"
    fi
    continue
  fi
  if [[ "$marker" == *" output "* && "$line" =~ ^\`\`\` ]]; then
    [ "$units" -gt 0 ] && [ -f "$work/$units.run" ] ||
      { echo "$md:$line_no: 'output' with no block marked 'run' before it" >&2; exit 1; }
    in_block=1 marker="" current="$work/$units.expected"
    : >"$current"
    continue
  fi
  if [[ "$line" =~ ^\`\`\`cpp[[:space:]]*$ ]]; then
    in_block=1
    if [[ "$marker" == *" continues"* ]]; then
      [ -n "$current" ] || { echo "$md:$line_no: 'continues' with no block before it" >&2; exit 1; }
    else
      units=$((units + 1))
      current="$work/$units.cpp"
      echo "$line_no" >"$work/$units.line"
      : >"$current"
    fi
    if [[ "$marker" =~ \ body\ ([A-Za-z0-9_-]+) ]]; then
      name=${BASH_REMATCH[1]}
      [ -f "$preludes/$name.h" ] || { echo "$md:$line_no: no prelude $preludes/$name.h" >&2; exit 1; }
      printf '#include "%s"\n\nvoid docExample%s() {\n' "$preludes/$name.h" "$line_no" >>"$current"
      wrapped=1
    fi
    [[ "$marker" == *" run"* ]] && : >"${current%.cpp}.run"
    printf '#line %d "%s"\n' "$((line_no + 1))" "$md" >>"$current"
    continue
  fi
  if [[ "$line" =~ ^\`\`\` ]]; then
    in_block=2 marker=""
    continue
  fi
  if [[ "$line" =~ ^\<\!--\ doc-test:(.*)--\>[[:space:]]*$ ]]; then
    marker=" ${BASH_REMATCH[1]} "
  elif [[ "$line" =~ [^[:space:]] ]]; then
    marker=""
  fi
done <"$md"
[ "$in_block" = 0 ] || { echo "$md: a code block is not closed" >&2; exit 1; }

status=0 skipped=0
for ((i = 1; i <= units; i++)); do
  unit="$work/$i.cpp"
  where="$md:$(cat "$work/$i.line")"
  if ! "$cxx" -std=c++20 -Wall -Wextra -Werror -I"$include" -c "$unit" -o "$work/$i.o" \
      2>"$work/$i.err"; then
    echo "FAIL $where: the block does not compile cleanly:" >&2
    cat "$work/$i.err" >&2
    status=1
    continue
  fi
  if ! grep -qE '^int main\(' "$unit"; then
    echo "ok   $where: compiles"
    continue
  fi
  if ! "$cxx" "$work/$i.o" -o "$work/$i" "${link_args[@]}" 2>"$work/$i.err"; then
    echo "FAIL $where: the program does not link:" >&2
    cat "$work/$i.err" >&2
    status=1
    continue
  fi
  if [ ! -f "$work/$i.run" ]; then
    echo "ok   $where: compiles and links"
    continue
  fi
  if [ -z "${ZELK_PG_HOST:-}" ]; then
    if [ "${ZELK_REQUIRE_SERVERS:-}" = 1 ]; then
      echo "FAIL $where: ZELK_REQUIRE_SERVERS=1 but ZELK_PG_HOST is not set" >&2
      status=1
    else
      echo "skip $where: no PostgreSQL test server (scripts/dbservers.sh start)"
      skipped=1
    fi
    continue
  fi
  if ! APP_DB_HOST=$ZELK_PG_HOST APP_DB_PORT=$ZELK_PG_PORT APP_DB_USER=$ZELK_PG_USER \
      APP_DB_PASSWORD=$ZELK_PG_PASSWORD "$work/$i" >"$work/$i.out" 2>&1; then
    echo "FAIL $where: the program failed:" >&2
    cat "$work/$i.out" >&2
    status=1
    continue
  fi
  if [ -f "$work/$i.expected" ] && ! diff -u "$work/$i.expected" "$work/$i.out" >"$work/$i.diff"; then
    echo "FAIL $where: the program's output is not the one the text shows:" >&2
    cat "$work/$i.diff" >&2
    status=1
    continue
  fi
  echo "ok   $where: compiles and runs"
done
[ "$units" -gt 0 ] || echo "no cpp blocks in $md"
if [ "$status" = 0 ] && [ "$skipped" = 1 ]; then exit 77; fi
exit "$status"
