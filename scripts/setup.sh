#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# A fast no-op when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  libpq-dev libmariadb-dev unixodbc-dev tdsodbc
  nlohmann-json3-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib mariadb-server mariadb-client
  openssl  # tests/support/tls_servers.sh: the TLS tests' own CA and server certificate
  debootstrap  # scripts/check-clean-install.sh: a fresh Debian root for the install check
  galera-4  # scripts/replicas.sh: the Galera provider of the 3-node MariaDB cluster
  rsync  # scripts/replicas.sh: state transfer to a joining Galera node
  libpqxx-dev  # bench/zelk_peers.cpp, optional: the peer comparison is built only when found
  libsoci-dev  # bench/zelk_peers.cpp, optional: the peer comparison is built only when found
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the packaged servers on install; the tests run their own
# throwaway instances, so the system ones are not needed.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now mariadb postgresql >/dev/null 2>&1 || true
fi
