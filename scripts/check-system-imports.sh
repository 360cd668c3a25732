#!/usr/bin/env bash
# check-system-imports.sh FILE [DLL ...] - the DLL or program FILE imports
# from system DLLs only (and from the DLLs named after it), so it loads on a
# clean Windows with nothing beside it. No ODBC function is imported under
# an ...A name: Wine's odbc32 aborts on those.
set -euo pipefail
file=$1
shift
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$file" ] || { echo "check-system-imports.sh: no $file" >&2; exit 1; }
system='^(KERNEL32|WS2_32|ODBC32|ADVAPI32|bcrypt|USER32|SHELL32|OLE32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$'

# "DLL function" per function imported by name.
dump=$("$objdump" -p "$file")
imports=$(awk '/DLL Name:/ {d=$3; next}
       /^The Export Tables/ {exit}
       d && NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print d, $3}' <<< "$dump")
[ -n "$imports" ] || { echo "check-system-imports.sh: $file imports nothing" >&2; exit 1; }

bad=0
while read -r d f; do
  if [[ $d =~ $system ]]; then
    if [[ ${d^^} == ODBC32.DLL && $f == SQL*A ]]; then
      echo "check-system-imports.sh: $file imports $f (an ...A ODBC function)" >&2
      bad=1
    fi
    continue
  fi
  ok=0
  for a in "$@"; do [ "${d,,}" = "${a,,}" ] && ok=1; done
  [ "$ok" -eq 1 ] && continue
  echo "check-system-imports.sh: $file imports $f from $d" >&2
  bad=1
done <<< "$imports"
[ "$bad" -eq 0 ] || exit 1
echo "check-system-imports.sh: $file imports from $(awk '{print $1}' <<< "$imports" | sort -u | tr '\n' ' ')only"
