# pg-common.sh - sourced by the PostgreSQL scripts: the tree's top, the
# server's binaries, the ODBC driver, and as_owner, which runs a command as
# the user postgres when run as root (initdb and postgres refuse root).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bindir="${PG_BINDIR:-/usr/lib/postgresql/15/bin}"
driver="${TOLVEX_TEST_PG_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so}"

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}
