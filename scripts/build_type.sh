# Sourced by the instruction-count scripts: a build directory of one CMake
# build type, so that every figure says which build it counts.
#   buildOfType DIR TYPE TARGET...
# Configures DIR for TYPE when its cache holds another type (or none), builds
# the targets (a no-op when they are current) and prints the type the cache
# holds then. Build output goes to standard error.
buildOfType() {
  local dir=$1 type=$2 cached
  shift 2
  cached=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  if [ "$cached" != "$type" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >&2
  fi
  cmake --build "$dir" -j4 --target "$@" >&2
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt"
}
