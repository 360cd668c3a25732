#!/usr/bin/env bash
# check-exports.sh LIBRARY HEADER - the library must export exactly the
# functions the header declares (each "<prefix>_CALL name(" line), under
# their plain (undecorated) names. A PE DLL is read with objdump's export
# table, an ELF shared object with nm's defined dynamic symbols.
set -euo pipefail
lib=$1
header=$2
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$lib" ] || { echo "check-exports.sh: no $lib" >&2; exit 1; }

expected=$(grep -oE '[A-Z_]+_CALL[[:space:]]+[A-Za-z0-9_]+\(' "$header" |
  sed -E 's/.*_CALL[[:space:]]+//; s/\($//' | sort -u)
[ -n "$expected" ] || { echo "check-exports.sh: $header declares no exports" >&2; exit 1; }

if [ "$(head -c 4 "$lib" | od -An -c | tr -d ' ')" = '177ELF' ]; then
  actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
else
  # The name table of the export directory: lines "[   n] name".
  actual=$("$objdump" -p "$lib" |
    awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^\s*$/ {t=0} t {print $NF}' | sort)
fi

if [ -z "$actual" ]; then
  echo "check-exports.sh: $lib exports nothing" >&2
  exit 1
fi
if [ "$expected" != "$actual" ]; then
  echo "check-exports.sh: export table of $lib differs from $header" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "check-exports.sh: $(echo "$actual" | wc -l) exports of $lib match $header"
