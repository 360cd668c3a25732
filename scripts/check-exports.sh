#!/usr/bin/env bash
# check-exports.sh LIBRARY HEADER - the library must export exactly the
# functions the header declares (each "<prefix>_CALL name(" line), under
# their plain (undecorated) names. LIBRARY is the Windows DLL (export
# directory) or the ELF shared object (dynamic symbol table). For the ELF
# object also: no unique symbols (they pin the library in memory after
# dlclose) and no thread-local destructors registered from it
# (__cxa_thread_atexit), which either pin it or are left pointing into it
# once it is unloaded.
# The Package tests of tests/package/extra.cmake run it on libtolvex,
# libzelmo_base and libzelmo_intstd of every build, and the Windows stage on
# the DLLs.
set -euo pipefail
lib=$1
header=$2
[ -f "$lib" ] || { echo "check-exports.sh: no $lib" >&2; exit 1; }

expected=$(grep -oE '[A-Z_]+_CALL[[:space:]]+[A-Za-z0-9_]+\(' "$header" |
  sed -E 's/.*_CALL[[:space:]]+//; s/\($//' | sort -u)
[ -n "$expected" ] || { echo "check-exports.sh: $header declares no exports" >&2; exit 1; }

if [ "$(head -c 4 "$lib" | od -An -c | tr -d ' ')" = '177ELF' ]; then
  nm=${NM:-nm}
  # Defined dynamic symbols: "value type name[@version]".
  defined=$("$nm" -D --defined-only "$lib")
  actual=$(echo "$defined" | awk '{print $NF}' | sed 's/@.*//' | sort)
  unique=$(echo "$defined" | awk '$2 == "u" {print $NF}')
  if [ -n "$unique" ]; then
    echo "check-exports.sh: $lib has unique symbols:" >&2
    echo "$unique" >&2
    exit 1
  fi
  if "$nm" -D --undefined-only "$lib" | grep -q '__cxa_thread_atexit'; then
    echo "check-exports.sh: $lib registers thread-local destructors (__cxa_thread_atexit)" >&2
    exit 1
  fi
else
  objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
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
