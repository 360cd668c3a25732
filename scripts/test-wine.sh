#!/usr/bin/env bash
# test-wine.sh - the Windows stage: cross-builds the DLLs and the test
# programs for 32-bit Windows (mingw-w64), checks the DLLs' export and import
# tables, and runs every test program once under Wine. The HSM simulator of
# the native build (built here when missing) runs beside Wine on loopback;
# the key database is SQLite through Wine's odbc32 and the host's unixODBC.
#   JOBS=N            parallel compile jobs (default 4)
#   HSMSIM_PATH=FILE  the native simulator (default build/release's)
#   CTEST_ARGS="..."  extra ctest arguments
# Last, the documented default cross configure is built as written, in
# build-w32 (removed after).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
src=$PWD
build=$src/build/w32

hsmsim=${HSMSIM_PATH:-$src/build/release/tools/hsmsim/hsmsim}
# The PKCS #11 tests make their token stack with the same native build's
# tolvexctl and check a lock-out with its module.
native=$(dirname "$(dirname "$(dirname "$hsmsim")")")
if [ ! -x "$hsmsim" ] || [ ! -x "$native/tools/tolvexctl/tolvexctl" ] ||
   [ ! -f "$native/pkcs11/libtolvex_pkcs11.so.0" ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/release --target hsmsim tolvexctl tolvex_pkcs11 -j"$jobs"
  hsmsim=$src/build/release/tools/hsmsim/hsmsim
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
      -DCMAKE_BUILD_TYPE=Release -DHSMSIM_PATH="$hsmsim" >/dev/null
cmake --build "$build" -j"$jobs"

# Export and import tables: plain names exactly as the headers declare them,
# and nothing but system DLLs (libzelmo_intstd: the base module's functions
# by name, checked by check-imports.sh).
scripts/check-exports.sh "$build/tolvex/tolvex.dll" include/tolvex.h
scripts/check-system-imports.sh "$build/tolvex/tolvex.dll"
if [ -f "$build/libzelmo_base/libzelmo_base.dll" ]; then
  scripts/check-exports.sh "$build/libzelmo_base/libzelmo_base.dll" include/zelmo_base.h
  scripts/check-system-imports.sh "$build/libzelmo_base/libzelmo_base.dll"
fi
if [ -f "$build/libzelmo_intstd/libzelmo_intstd.dll" ]; then
  scripts/check-exports.sh "$build/libzelmo_intstd/libzelmo_intstd.dll" include/zelmo.h
  scripts/check-imports.sh "$build/libzelmo_intstd/libzelmo_intstd.dll" libzelmo_base \
    include/zelmo_base.h
  scripts/check-system-imports.sh "$build/libzelmo_intstd/libzelmo_intstd.dll" libzelmo_base.dll
fi
for t in "$build"/tests/test_*.exe; do
  scripts/check-system-imports.sh "$t" libzelmo_base.dll libzelmo_intstd.dll >/dev/null
done
# No thread_local object with a destructor: the mingw-w64 runtime frees its
# storage before the destructor runs at thread exit.
bins=("$build/tolvex/tolvex.dll")
for f in "$build"/libzelmo_*/libzelmo_*.dll "$build"/pkcs11/tolvex_pkcs11.dll "$build"/tests/test_*.exe; do
  [ -f "$f" ] && bins+=("$f")
done
scripts/check-thread-locals.sh "${bins[@]}"

# A 32-bit prefix of this build, booted before the tests, and one persistent
# wineserver: otherwise Wine's helper processes keep a test's output pipe
# open and ctest waits for them. warn+heap: Wine fills freed heap blocks and
# reports a free() of a pointer that is no block; any such report fails the
# stage (a use after free that a passing run would hide).
export WINEPREFIX=$build/wine WINEARCH=win32 WINEDEBUG=warn+heap WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1   # keeps no pipe of the caller open
wine wineboot </dev/null >/dev/null 2>&1
# The PostgreSQL cases seed their server with the host's psql and name the
# driver by an x86_64 path: they run in the native stages only.
unset TOLVEX_TEST_PG_HOST TOLVEX_TEST_PG_PORT TOLVEX_TEST_PG_DB TOLVEX_TEST_PG_USER \
      TOLVEX_TEST_PG_PASSWORD TOLVEX_TEST_PG_DRIVER
(cd "$build" && ctest --output-on-failure -j"${WINE_CTEST_JOBS:-4}" ${CTEST_ARGS:-})
if grep -n 'warn:heap' "$build/Testing/Temporary/LastTest.log" >&2; then
  echo "test-wine.sh: Wine reported heap misuse (lines above, in $build/Testing/Temporary/LastTest.log)" >&2
  exit 1
fi

# The recipe of docs/windows.md and docs/install.md, exactly as written: the
# default cross configure builds with no option (the programs that need a
# native simulator are left out). Built, not run: the tests ran above.
stop_wine
trap - EXIT
rm -rf build-w32
cmake -S . -B build-w32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake && cmake --build build-w32 -j"$jobs"
test -f build-w32/tolvex/tolvex.dll
# Without a build type it is the Release build: optimised, no debug sections.
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' build-w32/CMakeCache.txt \
  || { echo "test-wine.sh: the default cross configure is not a Release build" >&2; exit 1; }
if i686-w64-mingw32-objdump -h build-w32/tolvex/tolvex.dll | grep '\.debug_' >/dev/null; then
  echo "test-wine.sh: the default cross build has debug sections" >&2
  exit 1
fi
rm -rf build-w32
