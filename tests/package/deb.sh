#!/usr/bin/env bash
# deb.sh BUILD_DIR - builds the Debian package of the build with cpack into
# a temporary directory and checks what it holds and depends on.
set -euo pipefail
build=$1
cpack=${CPACK_COMMAND:-cpack}
command -v dpkg-deb >/dev/null || { echo "deb.sh: no dpkg-deb; skipped"; exit 77; }
out="$(mktemp -d /tmp/tvdebXXXXXX)"
trap 'rm -rf "$out"' EXIT
fail() { echo "deb.sh: $*" >&2; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1) \
  || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
deb="$(find "$out" -maxdepth 1 -name 'tolvex_*.deb' -print -quit)"
[ -n "$deb" ] || fail "no .deb in $out"
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/lib/libtolvex.so.0 ./usr/include/tolvex.h ./usr/include/tolvex_codes.h \
            ./usr/lib/pkgconfig/tolvex.pc ./usr/lib/cmake/tolvex/tolvexConfig.cmake \
            ./usr/share/doc/tolvex/examples/tolvex.ini ./usr/share/tolvex/scripts/mkdb.sh; do
  echo "$contents" | grep -q " $path\( \|$\)" || fail "the package lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
case "$depends" in *libodbc2*) ;; *) fail "Depends lacks libodbc2: $depends" ;; esac
echo "deb.sh: $(basename "$deb") holds the library, headers, pkg-config and CMake files; Depends: $depends"
