#!/usr/bin/env bash
# Checks that the README's install commands work on a fresh Debian 12 with
# nothing but the packages they name: a minimal root made by debootstrap,
# the README's block (the ```sh block after "<!-- clean-install -->") run in
# it as written, then the consumer project of tests/install built against the
# installed library with CMake and with pkg-config, and run.
#   scripts/check-clean-install.sh [--fresh]
#
# Needs root (chroot, mounts), debootstrap and the Debian mirror. The
# bootstrapped root and the downloaded packages are kept in
# ZELK_CLEAN_ROOT_CACHE (default /var/cache/zelk-debootstrap) for the next
# run, which copies the root and installs the packages again from the cached
# files; --fresh empties the cache first. The copy works in a temporary
# directory that is removed, with what was mounted in it, on every way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${ZELK_CLEAN_ROOT_CACHE:-/var/cache/zelk-debootstrap}
mirror=${ZELK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
jobs=${ZELK_JOBS:-$(nproc)}

log() { echo "clean-install: $*" >&2; }
[ "$(id -u)" -eq 0 ] || { log "needs root (debootstrap, chroot)"; exit 2; }
command -v debootstrap >/dev/null || { log "debootstrap is not installed"; exit 2; }
if [ "${1:-}" = --fresh ]; then rm -rf "$cache"; shift; fi
[ $# -eq 0 ] || { echo "usage: $0 [--fresh]" >&2; exit 2; }

# The README's commands, exactly as a reader copies them.
commands=$(awk '/^<!-- clean-install -->$/ { want = 1; next }
  want && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$root/README.md")
[ -n "$commands" ] || { log "README.md has no sh block after <!-- clean-install -->"; exit 1; }

started=$(date +%s)
base="$cache/$suite-minbase.tar"
mkdir -p "$cache/archives"
if [ ! -f "$base" ]; then
  log "bootstrapping a minimal Debian $suite into the cache (once)"
  staging=$(mktemp -d "$cache/bootstrap.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  debootstrap --variant=minbase "$suite" "$staging/root" "$mirror" >"$staging/log" 2>&1 ||
    { tail -n 30 "$staging/log" >&2; exit 1; }
  tar -C "$staging/root" -cf "$base.part" .
  mv "$base.part" "$base"
  rm -rf "$staging"
  trap - EXIT
fi

work=$(mktemp -d /tmp/zelk-clean-root.XXXXXX)
target=$work/root
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" 2>/dev/null || true; done
  mounted=()
  # Never remove through a mount that is still there (the package cache).
  if grep -qF " $work/" /proc/mounts; then
    log "left $work: something is still mounted under it"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$target"
tar -C "$target" -xf "$base"
cp /etc/resolv.conf "$target/etc/resolv.conf"
# The root's own /dev holds the device nodes debootstrap made.
mount -t proc proc "$target/proc"
mounted+=("$target/proc")
# The package files of earlier runs, so that only new ones are downloaded.
mount --bind "$cache/archives" "$target/var/cache/apt/archives"
mounted+=("$target/var/cache/apt/archives")

# The source as the clone holds it: every file git does not ignore.
mkdir -p "$target/src/zelk"
git -C "$root" ls-files -z --cached --others --exclude-standard | (cd "$root" && tar --null -T - -cf -) | tar -C "$target/src/zelk" -xf -
cp -r "$root/tests/install/consumer" "$target/src/consumer"

cat >"$target/src/check.sh" <<EOF
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive CMAKE_BUILD_PARALLEL_LEVEL=$jobs
# Root already; the reader's apt-get would ask before installing.
sudo() { "\$@"; }
apt-get() { command apt-get -y -q -o Dpkg::Use-Pty=0 -o APT::Keep-Downloaded-Packages=true "\$@"; }
command apt-get -q update >/dev/null
cd /src/zelk
echo "clean-install: the README's commands" >&2
{
$commands
} >&2
echo "clean-install: a consumer with find_package(zelk)" >&2
cmake -S /src/consumer -B /src/consumer-build -G Ninja -DCMAKE_PREFIX_PATH=/opt/zelk >/dev/null
cmake --build /src/consumer-build >&2
/src/consumer-build/consumer
echo "clean-install: a consumer with pkg-config" >&2
PKG_CONFIG_PATH=\$(dirname "\$(find /opt/zelk -name zelk.pc)") \\
  bash -c 'g++ -std=c++20 -Wall -Wextra -Werror /src/consumer/main.cpp -o /src/pc-consumer \$(pkg-config --cflags --libs zelk)'
/src/pc-consumer
echo "clean-install: installed:" >&2
(cd /opt/zelk && find . -type f ! -path './include/*' | sort && du -sh lib/libzelk.a) >&2
EOF

out=$(chroot "$target" /bin/bash /src/check.sh 2>"$work/stderr") || {
  cat "$work/stderr" >&2
  log "FAILED after $(($(date +%s) - started)) s"
  exit 1
}
grep -E '^clean-install:|^\./|libzelk' "$work/stderr" >&2 || true
expected="1 Call Open() before Ping()"
[ "$out" = "$expected"$'\n'"$expected" ] || { log "the consumers printed: $out"; exit 1; }
log "ok: both consumers built and ran ($(($(date +%s) - started)) s)"
