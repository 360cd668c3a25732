#!/usr/bin/env bash
# mkdb.sh FILE - creates a ready SQLite key database for tolvex in FILE: the
# schema of db/sqlite, the TP_ERROR texts and the WAL journal. Run again on
# an existing file it adds missing tables and reloads the TP_ERROR texts;
# other rows are kept.
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 FILE" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
file="$1"
command -v sqlite3 >/dev/null || { echo "mkdb.sh: sqlite3 is not installed (Debian package sqlite3: apt-get install sqlite3)" >&2; exit 1; }
mkdir -p "$(dirname "$file")"
# A new database (and the journal files SQLite gives the same mode) is
# readable by its owner only; an existing file keeps its mode.
umask 077
{
  cat "$here/db/sqlite/schema.sql"
  echo "BEGIN;"
  cat "$here/db/errors.sql"
  echo "COMMIT;"
} | sqlite3 -bail "$file" >/dev/null
mode="$(sqlite3 "$file" 'PRAGMA journal_mode;')"
if [ "$mode" != "wal" ]; then
  echo "mkdb.sh: $file is not in WAL mode ($mode)" >&2
  exit 1
fi
echo "$file"
