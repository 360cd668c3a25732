#!/usr/bin/env bash
# pg-test-server.sh start|stop - a throw-away PostgreSQL 15 cluster for the
# database tests, on loopback in a temporary directory, with the tolvex
# schema loaded.
#   eval "$(scripts/pg-test-server.sh start)"   # prints export lines
#   scripts/pg-test-server.sh stop [DIR]        # DIR defaults to $TOLVEX_TEST_PG_DIR
#   scripts/pg-test-server.sh restart [DIR]     # the same server stopped and started again
# TOLVEX_TEST_PG_FSYNC=on starts it with fsync on (for benchmark figures;
# the tests run with fsync off).
# As root the server runs as the user postgres (initdb and postgres refuse
# root). The role may create databases, so that tests running side by side
# each take a private copy of the schema.
set -euo pipefail
# shellcheck source=pg-common.sh
. "$(dirname "$0")/pg-common.sh"

start() {
  [ -x "$bindir/initdb" ] || { echo "pg-test-server.sh: no initdb in $bindir" >&2; exit 1; }
  local dir port pass
  dir="$(mktemp -d /tmp/tolvex-pg.XXXXXX)"
  chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  pass="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  as_owner "$bindir/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C \
      --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  # A free port: try a few random ones until the server starts.
  local ok=0
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(( 20000 + RANDOM % 40000 ))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
         -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=${TOLVEX_TEST_PG_FSYNC:-off}" \
         start >/dev/null 2>&1; then
      ok=1
      break
    fi
  done
  [ $ok -eq 1 ] || { cat "$dir/server.log" >&2 || true; exit 1; }
  local psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres)
  as_owner "${psql[@]}" -d postgres \
    -c "CREATE ROLE tolvex LOGIN CREATEDB PASSWORD '$pass'" \
    -c "CREATE DATABASE tolvex OWNER tolvex" >/dev/null
  { cat "$here/db/postgresql/schema.sql"; echo "BEGIN;"; cat "$here/db/errors.sql"; echo "COMMIT;"; } \
    | PGPASSWORD="$pass" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" \
        -U tolvex -d tolvex >/dev/null
  echo "export TOLVEX_TEST_PG_DIR=$dir"
  echo "export TOLVEX_TEST_PG_HOST=127.0.0.1"
  echo "export TOLVEX_TEST_PG_PORT=$port"
  echo "export TOLVEX_TEST_PG_DB=tolvex"
  echo "export TOLVEX_TEST_PG_USER=tolvex"
  echo "export TOLVEX_TEST_PG_PASSWORD=$pass"
  echo "export TOLVEX_TEST_PG_DRIVER=$driver"
}

stop() {
  local dir="${1:-${TOLVEX_TEST_PG_DIR:-}}"
  [ -n "$dir" ] || { echo "pg-test-server.sh: no cluster directory" >&2; exit 1; }
  case "$dir" in /tmp/tolvex-pg.*) ;; *) echo "pg-test-server.sh: refusing $dir" >&2; exit 1 ;; esac
  if [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

restart() {
  local dir="${1:-${TOLVEX_TEST_PG_DIR:-}}"
  case "$dir" in /tmp/tolvex-pg.*) ;; *) echo "pg-test-server.sh: refusing $dir" >&2; exit 1 ;; esac
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 30 restart \
    >/dev/null 2>&1
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  restart) restart "${2:-}" ;;
  *) echo "usage: $0 start|stop|restart [DIR]" >&2; exit 2 ;;
esac
