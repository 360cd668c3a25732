#!/bin/sh
# dll-exports.sh DLL EXPORTS_CPP - the Windows module's export table holds
# exactly the C_ functions that EXPORTS_CPP defines, undecorated (cdecl, as
# a Cryptoki DLL is called), C_GetFunctionList at ordinal 1, and the DLL
# imports system DLLs only.
set -eu
dll=$1
src=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
want=$(grep -oE '^TVX_P11_EXPORT CK_RV C_[A-Za-z]+\(' "$src" | sed -E 's/.* (C_[A-Za-z]+)\(/\1/' | sort)
table=$("$objdump" -p "$dll")
have=$(echo "$table" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^\s*$/ {t=0} t {print $NF}' | sort)
if [ -z "$want" ] || [ "$want" != "$have" ]; then
  echo "dll-exports.sh: the export table of $dll is not the C_ functions of $src" >&2
  echo "want: $(echo $want)" >&2
  echo "have: $(echo $have)" >&2
  exit 1
fi
# The name table's entry of ordinal 1 (index 0 above the base 1).
first=$(echo "$table" | awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^\s*$/ {t=0}
  t && $0 ~ /\[ *0\]/ {print $NF}')
[ "$first" = C_GetFunctionList ] || {
  echo "dll-exports.sh: ordinal 1 of $dll is '$first', not C_GetFunctionList" >&2; exit 1; }
echo "$table" | grep -q 'Ordinal Base.*[^0-9]1$' || {
  echo "dll-exports.sh: the ordinal base of $dll is not 1" >&2; exit 1; }
"$here/scripts/check-system-imports.sh" "$dll" >/dev/null
echo "dll-exports.sh: $dll exports the $(echo "$want" | wc -l) C_ functions"
