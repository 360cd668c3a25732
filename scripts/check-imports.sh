#!/usr/bin/env bash
# check-imports.sh DLL [DLL:FUNCTION ...] - the DLL (or program) imports from
# system DLLs only, so it loads on a clean Windows with nothing beside it;
# each DLL:FUNCTION argument allows that one function of a further DLL, by
# name (libzelmo_intstd.dll and the functions of libzelmo_base.dll). No ODBC
# function is imported under an ...A name: Wine's odbc32 aborts on those.
set -euo pipefail
dll=$1
shift
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$dll" ] || { echo "check-imports.sh: no $dll" >&2; exit 1; }
system='^(KERNEL32|WS2_32|ODBC32|ADVAPI32|USER32|SHELL32|OLE32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$'

# "DLL function" per imported function (by name; an ordinal shows as a number).
dump=$("$objdump" -p "$dll")
imports=$(awk '/DLL Name:/ {d=$3; next}
       /^The Export Tables/ {exit}
       d && NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print d, $3}' <<< "$dump")
[ -n "$imports" ] || { echo "check-imports.sh: $dll imports nothing" >&2; exit 1; }

bad=0
declare -A allowed=()
for a in "$@"; do allowed["${a%%:*} ${a#*:}"]=1; done
declare -A seen=()
while read -r d f; do
  if [[ $d =~ $system ]]; then
    if [[ ${d^^} == ODBC32.DLL && $f == SQL*A ]]; then
      echo "check-imports.sh: $dll imports $f (an ...A ODBC function)" >&2
      bad=1
    fi
    continue
  fi
  if [ -n "${allowed["$d $f"]:-}" ]; then seen["$d $f"]=1; continue; fi
  echo "check-imports.sh: $dll imports $d $f" >&2
  bad=1
done <<< "$imports"
for a in "${!allowed[@]}"; do
  [ -n "${seen[$a]:-}" ] || { echo "check-imports.sh: $dll does not import $a" >&2; bad=1; }
done
[ "$bad" -eq 0 ] || exit 1
echo "check-imports.sh: $dll imports from $(awk '{print $1}' <<< "$imports" | sort -u | tr '\n' ' ')only"
