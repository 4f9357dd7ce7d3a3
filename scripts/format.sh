#!/usr/bin/env bash
# Formats the project's C++ sources with .clang-format.
#
#   scripts/format.sh            rewrites every source file that is not formatted
#   scripts/format.sh --check    lists the files that are not formatted, changes
#                                nothing, and exits 1 when there are any
#   scripts/format.sh [--check] FILE...   the same for the files named
#
# The sources are the files git tracks under the folders below, ending in .h,
# .cpp or .inc. The compile-fail cases are left as written: each names its
# expected compiler error on one "// expect-error:" line, which clang-format
# would break in two where it is long.
set -euo pipefail
cd "$(dirname "$0")/.."

FOLDERS=(include src tests bench cmd fuzz demo)
EXCLUDED='^tests/compile_fail/'

check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  existing=()
  for folder in "${FOLDERS[@]}"; do [ -d "$folder" ] && existing+=("$folder"); done
  while IFS= read -r -d '' file; do
    [[ $file =~ $EXCLUDED ]] || files+=("$file")
  done < <(git ls-files -z -- "${existing[@]/%//*.h}" "${existing[@]/%//*.cpp}" \
    "${existing[@]/%//*.inc}")
fi
[ ${#files[@]} -gt 0 ] || exit 0

# A file is formatted when clang-format would write it back unchanged.
unformatted=()
for file in "${files[@]}"; do
  if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
    unformatted+=("$file")
  fi
done

if $check; then
  [ ${#unformatted[@]} -eq 0 ] && exit 0
  printf '%s\n' "${unformatted[@]}"
  echo "format: ${#unformatted[@]} file(s) not formatted; run scripts/format.sh" >&2
  exit 1
fi

for file in "${unformatted[@]}"; do
  "$clang_format" --style=file -i "$file"
  echo "formatted $file"
done
