#!/usr/bin/env bash
# Shuts down a server that tests/reliability/private_server.sh started in DIR
# and leaves DIR in place, so that `private_server.sh restart DIR` brings the
# same server back with its data:
#   server_down.sh DIR
set -euo pipefail
dir=${1:?usage: $0 DIR}
cd /tmp

if [ -f "$dir/port" ]; then  # MariaDB
  [ -f "$dir/mariadb.pid" ] || exit 0
  pid=$(cat "$dir/mariadb.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 400); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.025; done
  kill -9 "$pid" 2>/dev/null || true
  exit 0
fi

for bin in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
  [ -x "$bin/pg_ctl" ] && break
done
if [ "$(id -u)" -eq 0 ]; then
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
else
  "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
fi
