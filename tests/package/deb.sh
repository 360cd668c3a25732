#!/usr/bin/env bash
# deb.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS] - builds the Debian packages of
# the build with cpack (from the build as it is: nothing is compiled again)
# into a temporary directory, checks what each holds and depends on, that
# lintian finds no error and no warning, the simulator's unit
# (systemd-analyze verify and security) and maintainer scripts, unpacks
# them all into a clean root and runs the installed-package clients against
# that root (installed_client.sh).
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
    grep -q " $path\( \|$\)" <<<"$contents" || fail "$pkg lacks $path"
  done
}
# lacks PACKAGE PATTERN: no path of the package matches.
lacks() {
  if dpkg-deb -c "$(deb_of "$1")" | grep "$2" >/dev/null; then fail "$1 holds $2"; fi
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

# What a Debian reviewer checks: no error and no warning from lintian (the
# overrides shipped in the packages carry their reasons).
if command -v lintian >/dev/null; then
  lint="$(lintian -I -E --pedantic --tag-display-limit 0 "$out"/*.deb 2>&1 \
          | grep -v '^running with root privileges' || true)"
  bad="$(echo "$lint" | grep '^[EW]: ' || true)"
  [ -z "$bad" ] || fail "lintian: $bad"
else
  fail "no lintian (package lintian)"
fi
# The library packages rebuild the loader's cache through the ldconfig
# trigger and say which package gives each soname; no maintainer script.
for pkg in libtolvex0 libzelmo0; do
  ctrl="$(dpkg-deb --ctrl-tarfile "$(deb_of "$pkg")" | tar -t)"
  grep -qx './triggers' <<<"$ctrl" || fail "$pkg has no triggers file"
  grep -qx './shlibs' <<<"$ctrl" || fail "$pkg has no shlibs file"
  if grep -q '^\./post' <<<"$ctrl"; then fail "$pkg has a maintainer script"; fi
  dpkg-deb --ctrl-tarfile "$(deb_of "$pkg")" | tar -xO ./triggers | grep -x 'activate-noawait ldconfig' >/dev/null \
    || fail "$pkg does not activate the ldconfig trigger"
done
dpkg-deb --ctrl-tarfile "$(deb_of libzelmo0)" | tar -xO ./shlibs \
  | grep -x "libzelmo_intstd 0 libzelmo0 (>= $version)" >/dev/null || fail "libzelmo0's shlibs"
# The simulator's settings are a conffile; its scripts handle the unit.
has tolvex-hsmsim ./etc/default/hsmsim
dpkg-deb --ctrl-tarfile "$(deb_of tolvex-hsmsim)" | tar -xO ./conffiles | grep -x /etc/default/hsmsim >/dev/null \
  || fail "/etc/default/hsmsim is not a conffile of tolvex-hsmsim"
ctrl="$(dpkg-deb --ctrl-tarfile "$(deb_of tolvex-hsmsim)" | tar -t)"
for script in postinst prerm postrm; do
  grep -qx "./$script" <<<"$ctrl" || fail "tolvex-hsmsim has no $script"
done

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
  # The exposure systemd gives the unit (the last line: "... level for
  # UNIT: 1.2 OK"), read without a running systemd.
  score="$(systemd-analyze security --offline=true --no-pager "$out/hsmsim.service" 2>&1 \
           | sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\) .*/\1/p')"
  [ -n "$score" ] || fail "no exposure level from systemd-analyze security"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure level is $score (above 2.0)"
  echo "deb.sh: hsmsim.service exposure level $score"
  grep -q '^Type=notify$' "$unit" || fail "the unit does not wait for the simulator's readiness"
  grep -q '^EnvironmentFile=-/etc/default/hsmsim$' "$unit" || fail "the unit does not read /etc/default/hsmsim"
else
  fail "no systemd-analyze (package systemd)"
fi

# The maintainer scripts, run with stand-ins for deb-systemd-helper and
# deb-systemd-invoke that record their arguments (this host runs no
# systemd, so start, stop and daemon-reload stay out): a first
# installation enables the unit, an upgrade keeps a disabled unit as it
# is, a removal masks it and a purge forgets it.
stub="$out/stub"
mkdir "$stub"
for cmd in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n[ "$1 $2" != "--quiet was-enabled" ] || [ ! -e "%s" ]\n' \
    "$cmd" "$out/calls" "$out/disabled" >"$stub/$cmd"
  chmod 755 "$stub/$cmd"
done
scripts="$out/scripts"
mkdir "$scripts"
dpkg-deb -e "$(deb_of tolvex-hsmsim)" "$scripts"
run_script() {  # EXPECTED_CALLS SCRIPT ARGS...
  local want=$1
  shift
  : >"$out/calls"
  PATH="$stub:$PATH" sh "$scripts/$1" "${@:2}" || fail "$* exited with $?"
  local got
  got="$(tr '\n' ';' <"$out/calls")"
  [ "$got" = "$want" ] || fail "$*: called '$got', expected '$want'"
}
h=deb-systemd-helper
run_script "$h unmask hsmsim.service;$h --quiet was-enabled hsmsim.service;$h enable hsmsim.service;" \
  postinst configure ""
touch "$out/disabled"
run_script "$h unmask hsmsim.service;$h --quiet was-enabled hsmsim.service;$h update-state hsmsim.service;" \
  postinst configure "$version"
rm "$out/disabled"
run_script "" prerm upgrade "$version"
run_script "$h mask hsmsim.service;" postrm remove
run_script "$h purge hsmsim.service;$h unmask hsmsim.service;" postrm purge
echo "deb.sh: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"

# Hardened as Debian builds: every program and library with a read-only
# relocation table bound at load; the library and the main programs with
# the checked string and memory calls (where the build has them:
# TOLVEX_FORTIFIED) and the stack protector.
for elf in "$root"/usr/bin/* "$root"/usr/lib/"$multiarch"/lib*.so.*.*; do
  [ -L "$elf" ] && continue
  headers="$(readelf -lW "$elf")"
  dynamic="$(readelf -dW "$elf")"
  case "$headers" in *GNU_RELRO*) ;; *) fail "${elf#"$root"} has no RELRO segment" ;; esac
  case "$dynamic" in *BIND_NOW*|*"Flags: NOW"*) ;; *) fail "${elf#"$root"} is not bound at load (-z now)" ;; esac
done
for elf in "$root/usr/lib/$multiarch/libtolvex.so.$version" "$root/usr/bin/tolvexctl" "$root/usr/bin/hsmsim"; do
  symbols="$(readelf --dyn-syms -W "$elf")"
  case "$symbols" in *__stack_chk_fail*) ;; *) fail "${elf#"$root"} has no stack protector" ;; esac
  if [ "${TOLVEX_FORTIFIED:-1}" = 1 ]; then
    case "$symbols" in *_chk@*) ;; *) fail "${elf#"$root"} calls no checked (_FORTIFY_SOURCE) function" ;; esac
  fi
done

# pkg-config of the package names the plain paths under /usr.
pc="$root${lib#.}/pkgconfig/tolvex.pc"
grep -qx 'prefix=/usr' "$pc" && grep -qx 'includedir=${prefix}/include' "$pc" \
  || fail "tolvex.pc: $(cat "$pc")"
cflags="$(PKG_CONFIG_PATH="$root${lib#.}/pkgconfig" pkg-config --define-variable=prefix="$root/usr" \
          --cflags tolvex)"
[ "${cflags% }" = "-I$root/usr/include" ] || fail "pkg-config --cflags tolvex in the root: $cflags"

INSTALLED_PREFIX="$root/usr" "$src/tests/package/installed_client.sh" "$build" "$src" "$extra"
