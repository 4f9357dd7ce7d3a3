#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (library and target instrumented
# with ASan and UBSan) in build-fuzz and runs one of them.
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is parse, tags or dsn (fuzz/fuzz_TARGET.cpp). The run starts from
# the committed seed corpus fuzz/corpus/TARGET and adds what it finds to
# build-fuzz/corpus/TARGET; a crash, hang or sanitizer report is written to
# build-fuzz/findings/TARGET/ and makes the script fail. fuzz/TARGET.dict,
# when present, is the target's dictionary of tokens.
# Set ZELK_FUZZ_NO_SETUP=1 to skip the package installation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ $# -lt 2 ]; then
  echo "usage: $0 parse|tags|dsn SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
if [ ! -f "fuzz/fuzz_$target.cpp" ]; then
  echo "fuzz.sh: no target $target (fuzz/fuzz_$target.cpp)" >&2
  exit 2
fi

[ "${ZELK_FUZZ_NO_SETUP:-0}" = 1 ] || bash scripts/setup.sh

clang=$(command -v clang++-14 || command -v clang++)
build=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$clang" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target "fuzz_$target" -j2

corpus="$build/corpus/$target"
findings="$build/findings/$target"
mkdir -p "$corpus" "$findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
dict=()
[ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
# One job on one core: the machine is shared.
exec "$build/fuzz/fuzz_$target" "$corpus" "fuzz/corpus/$target" "${dict[@]}" \
  -max_total_time="$seconds" -timeout=5 -rss_limit_mb=4096 -max_len=1400000 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$@"
