#!/usr/bin/env bash
# pg-pair.sh - a throw-away PostgreSQL 15 primary with a synchronous
# streaming standby on loopback, for the failover test and the benchmark.
#   eval "$(scripts/pg-pair.sh start)"     # prints export lines
#   scripts/pg-pair.sh kill [DIR]          # the primary stopped -m immediate
#   scripts/pg-pair.sh promote [DIR]       # the standby made the primary
#   scripts/pg-pair.sh stop [DIR]          # both stopped, DIR removed
# DIR defaults to $TOLVEX_PAIR_DIR. The primary is made with initdb, the
# tolvex role, database and schema; the standby with pg_basebackup -R and
# named in the primary's synchronous_standby_names, so a commit is reported
# only once the standby has it (synchronous_commit=on). As root the servers
# run as the user postgres.
# TOLVEX_PAIR_SYNC=off starts the primary without a synchronous standby
# (the standby still streams, asynchronously): the benchmark's other row.
set -euo pipefail
# shellcheck source=pg-common.sh
. "$(dirname "$0")/pg-common.sh"

free_port() {
  local p
  for _ in $(seq 1 50); do
    # Below the ephemeral range (32768 up), where a client socket of the
    # moment may hold the port.
    p=$(( 20000 + RANDOM % 12000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# start_server DATADIR LOG: started and answering on a free port, which it
# prints; a port taken meanwhile by someone else is replaced by another.
start_server() {
  local p
  for _ in 1 2 3 4 5 6 7 8; do
    p="$(free_port)" || break
    if as_owner "$bindir/pg_ctl" -D "$1" -l "$2" -w -t 60 -o "-c port=$p" start >/dev/null 2>&1; then
      echo "$p"
      return 0
    fi
  done
  cat "$2" >&2 || true
  return 1
}

start() {
  [ -x "$bindir/initdb" ] || { echo "pg-pair.sh: no initdb in $bindir" >&2; exit 1; }
  local dir p1 p2 pass sync
  dir="$(mktemp -d /tmp/tolvex-pair.XXXXXX)"
  # A start that fails leaves no server running and no directory behind.
  trap 'rc=$?; [ $rc -ne 0 ] && stop "$dir" >/dev/null 2>&1; exit $rc' EXIT
  chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  pass="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  sync="${TOLVEX_PAIR_SYNC:-on}"
  as_owner "$bindir/initdb" -D "$dir/primary" -U postgres -E UTF8 --locale=C \
      --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  # Both servers: loopback only, sockets in DIR. The standby's walreceiver
  # names itself by cluster_name, which the primary's
  # synchronous_standby_names lists.
  as_owner tee -a "$dir/primary/postgresql.conf" >/dev/null <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
wal_level = replica
max_wal_senders = 4
wal_keep_size = 64MB
synchronous_commit = on
cluster_name = 'primary'
CONF
  p1="$(start_server "$dir/primary" "$dir/primary.log")" || exit 1
  local psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -U postgres)
  as_owner "${psql[@]}" -p "$p1" -d postgres \
    -c "CREATE ROLE tolvex LOGIN CREATEDB PASSWORD '$pass'" \
    -c "CREATE DATABASE tolvex OWNER tolvex" >/dev/null
  { cat "$here/db/postgresql/schema.sql"; echo "BEGIN;"; cat "$here/db/errors.sql"; echo "COMMIT;"; } \
    | PGPASSWORD="$pass" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$p1" \
        -U tolvex -d tolvex >/dev/null
  # pg_stat_replication of the primary, for db-status as the tolvex login.
  as_owner "${psql[@]}" -p "$p1" -d postgres -c "GRANT pg_monitor TO tolvex" >/dev/null
  as_owner "$bindir/pg_basebackup" -h "$dir" -p "$p1" -U postgres -D "$dir/standby" -R \
      -X stream -c fast >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
  as_owner tee -a "$dir/standby/postgresql.conf" >/dev/null <<CONF
cluster_name = 'standby'
synchronous_standby_names = ''
CONF
  p2="$(start_server "$dir/standby" "$dir/standby.log")" || exit 1
  # The standby streams, then (sync on) becomes the synchronous one before
  # anyone writes: named only now, since every commit waits for it.
  if [ "$sync" = on ]; then
    as_owner "${psql[@]}" -p "$p1" -d postgres \
      -c "ALTER SYSTEM SET synchronous_standby_names = 'standby'" -c "SELECT pg_reload_conf()" >/dev/null
  fi
  local state=""
  for _ in $(seq 1 100); do
    state="$(as_owner "$bindir/psql" -X -A -t -h "$dir" -p "$p1" -U postgres -d postgres \
      -c "SELECT sync_state FROM pg_stat_replication WHERE application_name='standby'" 2>/dev/null || true)"
    if [ "$sync" = on ] && [ "$state" = sync ]; then break; fi
    if [ "$sync" != on ] && [ -n "$state" ]; then break; fi
    sleep 0.1
  done
  [ -n "$state" ] || { echo "pg-pair.sh: the standby does not stream" >&2; cat "$dir/standby.log" >&2; exit 1; }
  echo "$p1" >"$dir/primary.port"
  echo "$p2" >"$dir/standby.port"
  echo "export TOLVEX_PAIR_DIR=$dir"
  echo "export TOLVEX_PAIR_PRIMARY_PORT=$p1"
  echo "export TOLVEX_PAIR_STANDBY_PORT=$p2"
  echo "export TOLVEX_PAIR_DB=tolvex"
  echo "export TOLVEX_PAIR_USER=tolvex"
  echo "export TOLVEX_PAIR_PASSWORD=$pass"
  echo "export TOLVEX_PAIR_DRIVER=$driver"
}

check_dir() {
  case "$1" in /tmp/tolvex-pair.*) ;; *) echo "pg-pair.sh: refusing [$1]" >&2; exit 1 ;; esac
}

kill_primary() {
  check_dir "$1"
  as_owner "$bindir/pg_ctl" -D "$1/primary" -m immediate -w stop >/dev/null 2>&1
}

promote() {
  check_dir "$1"
  as_owner "$bindir/pg_ctl" -D "$1/standby" -w -t 60 promote >/dev/null 2>&1
}

stop() {
  check_dir "$1"
  for d in primary standby; do
    if [ -f "$1/$d/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$1/$d" -m immediate -w stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$1"
}

dir="${2:-${TOLVEX_PAIR_DIR:-}}"
case "${1:-}" in
  start) start ;;
  kill) kill_primary "$dir" ;;
  promote) promote "$dir" ;;
  stop) stop "$dir" ;;
  *) echo "usage: $0 start|kill|promote|stop [DIR]" >&2; exit 2 ;;
esac
