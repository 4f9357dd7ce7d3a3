#!/usr/bin/env bash
# TLS-only private servers for the TLS tests: a CA made here signs a server
# certificate for the name "localhost" only (so 127.0.0.1 does not match it),
# and a second CA signs nothing the servers use. PostgreSQL takes only
# hostssl logins; MariaDB runs with require_secure_transport=ON.
#
#   tls_servers.sh start DIR PG_PORT MY_PORT PASSWORD   both servers, login `zelk`
#   tls_servers.sh stop DIR                             both stopped, DIR removed
#
# DIR then holds ca.pem (the servers' CA) and other-ca.pem (another CA).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Server processes run as other users: keep our working directory readable to them.
cd /tmp

make_certs() {
  local dir=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=zelk test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=zelk other CA" \
    -keyout "$dir/other-ca.key" -out "$dir/other-ca.pem" 2>/dev/null
  openssl req "${ec[@]}" -subj "/CN=localhost" -keyout "$dir/server.key" \
    -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  chmod 644 "$dir"/*.pem
  # Each server reads its own copy of the key, which it must own.
  local who
  for who in postgres mysql; do
    install -m 600 "$dir/server.key" "$dir/$who-server.key"
    if [ "$(id -u)" -eq 0 ] && id "$who" >/dev/null 2>&1; then chown "$who" "$dir/$who-server.key"; fi
  done
}

case "${1:-}" in
  start)
    dir=$2; pg_port=$3; my_port=$4; password=$5
    mkdir -p "$dir"; chmod 755 "$dir"
    for who in postgres mysql; do
      if [ "$(id -u)" -eq 0 ] && ! id "$who" >/dev/null 2>&1; then
        useradd --system --no-create-home --shell /usr/sbin/nologin "$who" >/dev/null 2>&1 || true
      fi
    done
    make_certs "$dir"
    printf 'local all all peer\nhostssl all all 127.0.0.1/32 scram-sha-256\n' >"$dir/pg_hba.conf"
    chmod 644 "$dir/pg_hba.conf"
    bash "$here/private_server.sh" start "$dir/pg" "$pg_port" "$password" \
      "-c ssl=on -c ssl_cert_file=$dir/server.pem -c ssl_key_file=$dir/postgres-server.key -c hba_file=$dir/pg_hba.conf"
    bash "$here/private_server.sh" start-mysql "$dir/my" "$my_port" "$password" \
      "--ssl-ca=$dir/ca.pem --ssl-cert=$dir/server.pem --ssl-key=$dir/mysql-server.key --require-secure-transport=ON"
    ;;
  stop)
    dir=$2
    bash "$here/private_server.sh" stop "$dir/pg" || true
    bash "$here/private_server.sh" stop "$dir/my" || true
    rm -rf "$dir"
    ;;
  *) echo "usage: $0 start DIR PG_PORT MY_PORT PASSWORD | stop DIR" >&2; exit 2 ;;
esac
