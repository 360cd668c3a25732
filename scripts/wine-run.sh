#!/usr/bin/env bash
# wine-run.sh PROGRAM [ARGS] - runs a Windows program of the cross-build
# under Wine: a 32-bit prefix in the build directory (WINEPREFIX, default
# the "wine" folder beside the tests' build folder), no debug output, no
# Mono or Gecko installer. ctest uses it as the cross-compiling emulator;
# scripts/test-wine.sh boots the prefix and keeps a wineserver up first.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  # PROGRAM lives in BUILD/tests (or below BUILD): the prefix is BUILD/wine.
  d=$(cd "$(dirname "$1")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ -f "$d/CMakeCache.txt" ] || { echo "wine-run.sh: no build directory above $1" >&2; exit 2; }
  export WINEPREFIX="$d/wine"
fi
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
