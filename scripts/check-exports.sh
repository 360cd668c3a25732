#!/usr/bin/env bash
# check-exports.sh DLL HEADER [NAMES] - the DLL must export exactly the
# functions the header declares whose names match the grep pattern NAMES
# (default tolvex_*), under their plain (undecorated) names.
set -euo pipefail
dll=$1
header=$2
names=${3:-tolvex_[a-z0-9_]*}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$dll" ] || { echo "check-exports.sh: no $dll" >&2; exit 1; }

expected=$(grep -o "\b$names(" "$header" | tr -d '(' | sort -u)
# The name table of the export directory: lines "[   n] name".
actual=$("$objdump" -p "$dll" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^\s*$/ {t=0} t {print $NF}' | sort)

if [ -z "$actual" ]; then
  echo "check-exports.sh: $dll exports nothing" >&2
  exit 1
fi
if [ "$expected" != "$actual" ]; then
  echo "check-exports.sh: export table of $dll differs from $header" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "check-exports.sh: $(echo "$actual" | wc -l) exports of $dll match $header"
