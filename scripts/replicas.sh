#!/usr/bin/env bash
# Throwaway replicated servers on 127.0.0.1 for failover tests: a PostgreSQL
# primary with a streaming standby, and a 3-node MariaDB Galera cluster. Each
# set lives in DIR and is removed with it; the shared test servers are never
# touched.
#
#   replicas.sh pg-start DIR PRIMARY_PORT STANDBY_PORT PASSWORD
#       primary and a pg_basebackup standby; commits wait until the standby
#       has them (synchronous_standby_names), so an acknowledged commit
#       survives the primary. Login `zelk` with PASSWORD on both.
#   replicas.sh pg-kill-primary DIR     the primary stops at once (immediate)
#   replicas.sh pg-promote DIR          the standby becomes the primary
#   replicas.sh galera-start DIR PASSWORD SQL GROUP SST IST  SQL GROUP SST IST  SQL GROUP SST IST
#       three nodes, four ports each (statements, group communication, state
#       transfer by rsync, incremental state transfer), the first
#       bootstrapping the cluster; login `zelk` with PASSWORD
#   replicas.sh galera-kill DIR N       node N (1-3) killed (SIGKILL)
#   replicas.sh stop DIR                every server of DIR stopped, DIR removed
#
# Ports come from the caller (tests pick free ones; by hand, for example
# from ZELK_REPLICA_PORT up).
set -euo pipefail
cd /tmp

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then echo "$d"; return; fi
  done
  echo "PostgreSQL server binaries not found" >&2; exit 1
}

as_user() {
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

own_dir() {
  local user=$1 dir=$2
  if [ "$(id -u)" -eq 0 ]; then
    id "$user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --shell /usr/sbin/nologin "$user" >/dev/null 2>&1 || true
    chown "$user" "$dir"
  fi
}

pg_options() {
  local dir=$1 port=$2
  echo "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off -c max_connections=100"
}

pg_start() {
  local dir=$1 pport=$2 sport=$3 password=$4 bin
  bin=$(pg_bin)
  mkdir -p "$dir"; chmod 755 "$dir"; own_dir postgres "$dir"
  as_user postgres "$bin/initdb" -D "$dir/primary" -U postgres --auth-local=peer \
    --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  cat >>"$dir/primary/postgresql.conf" <<CONF
wal_level = replica
max_wal_senders = 4
hot_standby = on
synchronous_commit = on
wal_sender_timeout = 5s
CONF
  echo "$pport" >"$dir/primary.port"; echo "$sport" >"$dir/standby.port"
  as_user postgres "$bin/pg_ctl" -D "$dir/primary" -l "$dir/primary.log" -w -t 60 \
    -o "$(pg_options "$dir" "$pport")" start >/dev/null || { cat "$dir/primary.log" >&2; exit 1; }
  as_user postgres "$bin/psql" -h "$dir" -p "$pport" -U postgres -d postgres -qAt \
    -v ON_ERROR_STOP=1 -v pw="$password" >/dev/null <<'SQL'
CREATE ROLE zelk LOGIN CREATEDB CREATEROLE PASSWORD :'pw';
CREATE DATABASE zelk OWNER zelk;
SQL
  as_user postgres "$bin/pg_basebackup" -h "$dir" -p "$pport" -U postgres -D "$dir/standby" \
    -X stream -R --checkpoint=fast >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
  # The standby names itself as the synchronous one; a standby promoted
  # later has no standby of its own, so it must not wait for one.
  cat >>"$dir/standby/postgresql.auto.conf" <<CONF
primary_conninfo = 'host=$dir port=$pport user=postgres application_name=zelk_standby'
synchronous_standby_names = ''
CONF
  as_user postgres "$bin/pg_ctl" -D "$dir/standby" -l "$dir/standby.log" -w -t 60 \
    -o "$(pg_options "$dir" "$sport")" start >/dev/null || { cat "$dir/standby.log" >&2; exit 1; }
  # Acknowledged means on the standby too from now on: a commit waits until
  # the standby has flushed it (synchronous_commit = on, the standby named
  # as the synchronous one). Set once the standby is there, or the setup's
  # own commits would wait for it.
  as_user postgres "$bin/psql" -h "$dir" -p "$pport" -U postgres -d postgres -qAt \
    -v ON_ERROR_STOP=1 -c "ALTER SYSTEM SET synchronous_standby_names = 'zelk_standby'" \
    -c "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq 1 600); do
    state=$(as_user postgres "$bin/psql" -h "$dir" -p "$pport" -U postgres -d postgres -qAt \
      -c "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'zelk_standby'")
    [ "$state" = sync ] && return 0
    sleep 0.05
  done
  echo "the standby did not become synchronous" >&2; cat "$dir/standby.log" >&2; exit 1
}

galera_node_up() {
  local dir=$1 n=$2 bootstrap=${3:-}
  local node="$dir/node$n" port gport
  port=$(cat "$node/port"); gport=$(cat "$node/gport")
  local extra=()
  [ -n "$bootstrap" ] && extra=(--wsrep-new-cluster)
  as_user mysql bash -c 'ulimit -n "$(ulimit -Hn)" 2>/dev/null; exec "$@"' mariadbd \
    mariadbd --no-defaults --datadir="$node/data" --socket="$node/mariadb.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$node/mariadb.pid" \
    --log-error="$node/server.log" --skip-name-resolve --tmpdir="$node/tmp" \
    --innodb-flush-log-at-trx-commit=0 --binlog-format=ROW --default-storage-engine=InnoDB \
    --innodb-autoinc-lock-mode=2 --wsrep-on=ON --wsrep-provider=/usr/lib/galera/libgalera_smm.so \
    --wsrep-cluster-name=zelk --wsrep-cluster-address="$(cat "$dir/gcomm")" \
    --wsrep-node-address="127.0.0.1:$gport" --wsrep-node-name="node$n" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(cat "$node/sstport")" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gport;ist.recv_addr=127.0.0.1:$(cat "$node/istport");evs.suspect_timeout=PT3S;evs.inactive_timeout=PT5S;evs.install_timeout=PT5S" \
    "${extra[@]}" >/dev/null 2>&1 </dev/null &
  # Synced and ready: the node serves statements.
  for _ in $(seq 1 1800); do
    ready=$(mariadb --no-defaults --socket="$node/mariadb.sock" -uroot -N -B \
      -e "SHOW STATUS LIKE 'wsrep_ready'" 2>/dev/null | awk '{print $2}') || true
    [ "$ready" = ON ] && return 0
    sleep 0.05
  done
  echo "galera node $n did not become ready" >&2; cat "$node/server.log" >&2; return 1
}

galera_start() {
  local dir=$1 password=$2
  shift 2
  [ $# -eq 12 ] || { echo "galera-start: four ports for each of three nodes" >&2; exit 2; }
  local ports=("$@")
  mkdir -p "$dir"; chmod 755 "$dir"; own_dir mysql "$dir"
  echo "gcomm://127.0.0.1:${ports[1]},127.0.0.1:${ports[5]},127.0.0.1:${ports[9]}" >"$dir/gcomm"
  for n in 1 2 3; do
    local node="$dir/node$n" at=$(((n - 1) * 4))
    mkdir -p "$node/tmp"; own_dir mysql "$node"; own_dir mysql "$node/tmp"
    echo "${ports[$at]}" >"$node/port"
    echo "${ports[$((at + 1))]}" >"$node/gport"
    echo "${ports[$((at + 2))]}" >"$node/sstport"
    echo "${ports[$((at + 3))]}" >"$node/istport"
  done
  as_user mysql env TMPDIR="$dir/node1/tmp" mariadb-install-db --no-defaults \
    --datadir="$dir/node1/data" --auth-root-authentication-method=socket --skip-test-db \
    >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
  galera_node_up "$dir" 1 bootstrap
  mariadb --no-defaults --socket="$dir/node1/mariadb.sock" -uroot <<SQL
CREATE USER 'zelk'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'zelk'@'127.0.0.1' WITH GRANT OPTION;
SQL
  # The others join with an empty data directory and get the first node's
  # state by rsync; one at a time, each from a synced donor.
  for n in 2 3; do
    mkdir -p "$dir/node$n/data"; own_dir mysql "$dir/node$n/data"
    galera_node_up "$dir" "$n"
  done
}

stop_all() {
  local dir=$1 bin pid
  for d in "$dir/standby" "$dir/primary"; do
    if [ -f "$d/postmaster.pid" ]; then
      bin=$(pg_bin)
      as_user postgres "$bin/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1 || true
    fi
  done
  for n in 1 2 3; do
    if [ -f "$dir/node$n/mariadb.pid" ]; then
      pid=$(cat "$dir/node$n/mariadb.pid")
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  # rsync daemons a joining node may have left behind.
  for n in 1 2 3; do
    [ -f "$dir/node$n/data/rsync_sst.pid" ] && kill -9 "$(cat "$dir/node$n/data/rsync_sst.pid")" 2>/dev/null || true
  done
  rm -rf "$dir"
}

cmd=${1:-}; dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 pg-start|pg-kill-primary|pg-promote|galera-start|galera-kill|stop DIR ..." >&2; exit 2; }
case "$cmd" in
  pg-start) pg_start "$dir" "$3" "$4" "$5" ;;
  pg-kill-primary)
    as_user postgres "$(pg_bin)/pg_ctl" -D "$dir/primary" -m immediate -w stop >/dev/null ;;
  pg-promote)
    as_user postgres "$(pg_bin)/pg_ctl" -D "$dir/standby" -w -t 60 promote >/dev/null ;;
  galera-start) shift 2; galera_start "$dir" "$@" ;;
  galera-kill)
    pid=$(cat "$dir/node$3/mariadb.pid"); kill -9 "$pid"
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.025; done ;;
  stop) stop_all "$dir" ;;
  *) echo "usage: $0 pg-start|pg-kill-primary|pg-promote|galera-start|galera-kill|stop DIR ..." >&2; exit 2 ;;
esac
