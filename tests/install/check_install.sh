#!/usr/bin/env bash
# Installs the built library into a temporary prefix and checks what the
# install holds: the library, its headers, the CMake package and zelk.pc,
# and no program unless the "programs" component is asked for. Then a
# separate project is built against it twice, with find_package(zelk) and
# with pkg-config, and run. Last, a project that includes zelk's source
# (add_subdirectory) is configured: it gets the library and nothing else,
# and keeps its own build type.
#   check_install.sh BUILD_DIR [CXX]
set -euo pipefail
build=$1
cxx=${2:-c++}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
# Everything installed, relative to the prefix, apart from the headers.
unexpected=$(cd "$prefix" && find . -type f ! -path './include/zelk/*' | sort |
  grep -vE '^\./lib[^/]*/(libzelk\.a|cmake/zelk/zelk[A-Za-z-]*\.cmake|pkgconfig/zelk\.pc)$' || true)
[ -z "$unexpected" ] || fail "the install holds more than the library, headers and package files:
$unexpected"
[ -f "$prefix/include/zelk/dbcontext.h" ] || fail "no public headers installed"

cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
expected="1 Call Open() before Ping()"
out=$("$work/build/consumer")
[ "$out" = "$expected" ] || fail "the CMake consumer printed \"$out\", not \"$expected\""
echo "ok   find_package(zelk): $out"

pc_dir=$(dirname "$(find "$prefix" -name zelk.pc)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs zelk)
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 -Wall -Wextra -Werror "$here/consumer/main.cpp" -o "$work/pc-consumer" $flags
out=$("$work/pc-consumer")
[ "$out" = "$expected" ] || fail "the pkg-config consumer printed \"$out\", not \"$expected\""
echo "ok   pkg-config zelk: $out"

cmake --install "$build" --prefix "$work/programs" --component programs >/dev/null
for prog in zelk-bench zelk-sql zelk-fleet; do
  [ -x "$work/programs/bin/$prog" ] || fail "the programs component lacks bin/$prog"
done
echo "ok   --component programs: zelk-bench, zelk-sql, zelk-fleet"

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
add_subdirectory("$here/../.." zelk)
EOF
cmake -S "$work/parent" -B "$work/parent-build" -G Ninja >/dev/null
targets=$(cmake --build "$work/parent-build" --target help)
grep -q '^zelk:' <<<"$targets" || fail "the including project has no zelk target"
for own in zelk_core_tests zelk-bench zelk-perf; do
  ! grep -q "^$own:" <<<"$targets" || fail "the including project builds zelk's $own"
done
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/parent-build/CMakeCache.txt")
[ -z "$build_type" ] || fail "zelk set the including project's build type to $build_type"
echo "ok   add_subdirectory(zelk): the library only, the build type left alone"
