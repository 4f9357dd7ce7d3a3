# Sourced by test.sh and bench.sh: the database servers of one run.
#
# servers_up NAME reuses the servers that the state file records
# (ZELK_DBSERVERS_STATE, or scripts/dbservers.sh's default) and leaves them
# running; otherwise it starts servers of this run's own under a state file
# that no other run reuses. Either way it exports their settings (ZELK_PG_*,
# ZELK_MYSQL_*). servers_down stops exactly the servers servers_up started;
# call it on every way out (trap ... EXIT, with INT and TERM turned into
# exits). use_server DRIVER points the benchmark programs' settings
# (ZELK_HOST, ZELK_PORT, ZELK_USER, ZELK_PASSWORD) at that server.
own_state=""

servers_up() {
  local name=$1 env_lines
  shift
  if ! bash "$root/scripts/dbservers.sh" env >/dev/null 2>&1; then
    own_state=$(mktemp -d "/tmp/zelk-$name-servers.XXXXXX")
    export ZELK_DBSERVERS_STATE=$own_state
  fi
  # Apart from the eval, so that a failed start stops the run with its reason.
  env_lines=$("$@" bash "$root/scripts/dbservers.sh" start)
  eval "$env_lines"
}

servers_down() {
  [ -n "$own_state" ] || return 0
  ZELK_DBSERVERS_STATE=$own_state bash "$root/scripts/dbservers.sh" stop ||
    echo "$0: could not stop the servers of $own_state/state" >&2
  rm -rf "$own_state"
  own_state=""
}

use_server() {
  if [ "$1" = postgres ]; then
    export ZELK_HOST=$ZELK_PG_HOST ZELK_PORT=$ZELK_PG_PORT ZELK_USER=$ZELK_PG_USER
    export ZELK_PASSWORD=$ZELK_PG_PASSWORD
  else
    export ZELK_HOST=$ZELK_MYSQL_HOST ZELK_PORT=$ZELK_MYSQL_PORT ZELK_USER=$ZELK_MYSQL_USER
    export ZELK_PASSWORD=$ZELK_MYSQL_PASSWORD
  fi
}
