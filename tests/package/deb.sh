#!/usr/bin/env bash
# deb.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS] - builds the Debian packages of
# the build with cpack (from the build as it is: nothing is compiled again)
# into a temporary directory, checks what each holds and depends on and the
# simulator's unit (systemd-analyze verify), unpacks them all into a clean
# root and runs the installed-package clients against that root
# (installed_client.sh).
set -euo pipefail
build=$1
src=$2
extra=${3:-}
cpack=${CPACK_COMMAND:-cpack}
command -v dpkg-deb >/dev/null || { echo "deb.sh: no dpkg-deb; skipped"; exit 77; }
out="$(mktemp -d /tmp/tvdebXXXXXX)"
trap 'rm -rf "$out"' EXIT
fail() { echo "deb.sh: $*" >&2; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1) \
  || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
version="$(sed -n 's/^#define TOLVEX_VERSION "\(.*\)"$/\1/p' "$src/include/tolvex.h")"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
lib="./usr/lib/$multiarch"

deb_of() {
  local f
  f="$(find "$out" -maxdepth 1 -name "$1_${version}_*.deb" -print -quit)"
  [ -n "$f" ] || fail "no package $1 in $out"
  echo "$f"
}
# has PACKAGE PATH...: each path is in the package.
has() {
  local pkg=$1 contents path
  shift
  contents="$(dpkg-deb -c "$(deb_of "$pkg")")"
  for path in "$@"; do
    echo "$contents" | grep -q " $path\( \|$\)" || fail "$pkg lacks $path"
  done
}
# lacks PACKAGE PATTERN: no path of the package matches.
lacks() {
  if dpkg-deb -c "$(deb_of "$1")" | grep -q "$2"; then fail "$1 holds $2"; fi
}
depends_on() {
  local d
  d="$(dpkg-deb -f "$(deb_of "$1")" Depends)"
  case "$d" in *"$2"*) ;; *) fail "$1 does not depend on $2: $d" ;; esac
}

has libtolvex0 "$lib/libtolvex.so.0" "$lib/libtolvex.so.$version" \
    ./usr/share/doc/libtolvex0/copyright
lacks libtolvex0 'libtolvex\.so -> '
depends_on libtolvex0 libodbc2
has libzelmo0 "$lib/libzelmo_base.so.0" "$lib/libzelmo_intstd.so.0" \
    ./usr/share/doc/libzelmo0/copyright
has tolvex-dev ./usr/include/tolvex.h ./usr/include/tolvex_codes.h ./usr/include/zelmo.h \
    ./usr/include/zelmo_base.h "$lib/libtolvex.so" "$lib/libzelmo_base.so" \
    "$lib/libzelmo_intstd.so" "$lib/pkgconfig/tolvex.pc" "$lib/pkgconfig/zelmo.pc" \
    "$lib/cmake/tolvex/tolvexConfig.cmake" ./usr/share/doc/tolvex-dev/copyright
depends_on tolvex-dev "libtolvex0 (= $version)"
depends_on tolvex-dev "libzelmo0 (= $version)"
has tolvex-tools ./usr/bin/tolvexctl ./usr/bin/tolvex_passwd ./usr/bin/zelmoctl \
    ./usr/bin/zelmo_keyfile ./usr/share/man/man1/tolvexctl.1.gz \
    ./usr/share/man/man1/zelmoctl.1.gz ./usr/share/man/man1/zelmo_keyfile.1.gz \
    ./usr/share/man/man1/tolvex_passwd.1.gz ./usr/share/tolvex/scripts/mkdb.sh \
    ./usr/share/doc/tolvex/examples/tolvex.ini ./usr/share/doc/tolvex-tools/copyright
lacks tolvex-tools 'bin/hsmsim'
depends_on tolvex-tools "libzelmo0 (= $version)"
has tolvex-hsmsim ./usr/bin/hsmsim ./usr/share/man/man1/hsmsim.1.gz \
    ./usr/lib/systemd/system/hsmsim.service ./usr/share/doc/tolvex-hsmsim/copyright
depends_on tolvex-hsmsim libssl3

root="$out/root"
mkdir "$root"
for f in "$out"/*.deb; do dpkg-deb -x "$f" "$root"; done
grep -q '^License: MIT' "$root/usr/share/doc/libtolvex0/copyright" || fail "copyright file"
gzip -t "$root"/usr/share/man/man1/*.1.gz || fail "a man page is not gzip"

# The unit as systemd reads it; the program it names, under the root.
unit="$root/usr/lib/systemd/system/hsmsim.service"
grep -q '^ExecStart=/usr/bin/hsmsim ' "$unit" || fail "the unit does not run /usr/bin/hsmsim"
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$out/hsmsim.service"
  verify="$(systemd-analyze verify --man=no "$out/hsmsim.service" 2>&1)" \
    || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
else
  fail "no systemd-analyze (package systemd)"
fi
echo "deb.sh: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"

INSTALLED_PREFIX="$root/usr" "$src/tests/package/installed_client.sh" "$build" "$src" "$extra"
