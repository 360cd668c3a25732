#!/usr/bin/env bash
# lean.sh SOURCE_DIR - the production configure: -DTOLVEX_BUILD_TESTS=OFF
# -DTOLVEX_BUILD_HSMSIM=OFF gives the libraries and the operator tools, no
# test program, no simulator and no simulator package. Configured only (in a
# temporary directory): the build itself is the one of the other stages.
set -euo pipefail
src=$1
cmake=${CMAKE_COMMAND:-cmake}
out="$(mktemp -d /tmp/tvleanXXXXXX)"
trap 'rm -rf "$out"' EXIT
fail() { echo "lean.sh: $*" >&2; exit 1; }

"$cmake" -S "$src" -B "$out" -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_HSMSIM=OFF \
  >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; fail "configure failed"; }
# No build type given: the Release build.
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$out/CMakeCache.txt" \
  || fail "build type $(grep '^CMAKE_BUILD_TYPE:' "$out/CMakeCache.txt")"
targets="$("$cmake" --build "$out" --target help)"
# A here-string, not a pipe: grep -q stops reading at the first match, which
# under pipefail would fail the echo of a long list with SIGPIPE.
for t in tolvex zelmo_base zelmo_intstd tolvexctl zelmoctl zelmo_keyfile tolvex_passwd; do
  grep -q "^\.\.\. $t\$" <<<"$targets" || fail "no target $t"
done
if echo "$targets" | grep -E '^\.\.\. (hsmsim|test_.*)$'; then fail "targets above are built"; fi
[ ! -e "$out/tests" ] || fail "the tests are configured"
grep -q 'CPACK_COMPONENTS_ALL "libtolvex;libzelmo;development;tools"' "$out/CPackConfig.cmake" \
  || fail "packages: $(grep CPACK_COMPONENTS_ALL "$out/CPackConfig.cmake")"
if grep -qE 'hsmsim(\.service|\.1|")' "$out/cmake_install.cmake"; then fail "the simulator is installed"; fi
echo "lean.sh: libraries and tools only; packages libtolvex0, libzelmo0, tolvex-dev, tolvex-tools"
