#!/usr/bin/env bash
# check-imports.sh LIBRARY FROM HEADER - LIBRARY must take from the library
# FROM exactly the functions HEADER declares (each "<prefix>_CALL name("
# line), by their plain names: a PE DLL's import directory for FROM.dll, or
# an ELF object's NEEDED entry for FROM.so and its undefined dynamic symbols
# of those names.
set -euo pipefail
lib=$1
from=$2
header=$3
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$lib" ] || { echo "check-imports.sh: no $lib" >&2; exit 1; }

expected=$(grep -oE '[A-Z_]+_CALL[[:space:]]+[A-Za-z0-9_]+\(' "$header" |
  sed -E 's/.*_CALL[[:space:]]+//; s/\($//' | sort -u)

if [ "$(head -c 4 "$lib" | od -An -c | tr -d ' ')" = '177ELF' ]; then
  readelf -d "$lib" | grep -q "NEEDED.*\[$from\.so\]" ||
    { echo "check-imports.sh: $lib does not need $from.so" >&2; exit 1; }
  names=$(echo "$expected" | paste -sd'|')
  actual=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -xE "$names" | sort)
else
  # The member names listed under "DLL Name: FROM.dll" up to the next blank line.
  actual=$("$objdump" -p "$lib" |
    awk -v dll="$from.dll" '$0 ~ "DLL Name: " dll {t=1; getline; next} t && /^\s*$/ {t=0} t {print $NF}' |
    sort)
fi

if [ "$expected" != "$actual" ]; then
  echo "check-imports.sh: imports of $lib from $from differ from $header" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "check-imports.sh: $lib imports the $(echo "$actual" | wc -l) functions of $header from $from by name"
