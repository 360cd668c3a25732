#!/bin/bash
# p11kit.sh BUILD - p11-kit finds the module through its module file: the
# installed pkcs11/p11-kit/tolvex.module, naming the built module, as a
# user's ~/.config/pkcs11/modules/tolvex.module over one token stack
# (stack.sh). p11-kit reads no user configuration for root, so as root the
# check runs as the unprivileged user nobody (the stack handed to it);
# without such a user, or without p11-kit, the test ends as skipped (77).
# Asserted: p11-kit list-modules shows the module and its token, p11tool
# (p11-kit's modules, no --provider) lists the token and its certificate,
# and pkcs11-tool reaches the token through p11-kit-proxy.
set -u
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
MODULE=$BUILD/pkcs11/libtolvex_pkcs11.so.0
command -v p11-kit >/dev/null || { echo "SKIP: p11-kit is not installed (scripts/deps.sh installs p11-kit)"; exit 77; }
AS=()
if [ "$(id -u)" = 0 ]; then
  id nobody >/dev/null 2>&1 || { echo "SKIP: running as root and there is no user nobody to run p11-kit as"; exit 77; }
  command -v setpriv >/dev/null || { echo "SKIP: running as root without setpriv to become nobody"; exit 77; }
  AS=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
PRELOAD=$(ldd "$MODULE" | awk '/lib(asan|ubsan|tsan)\.so/ {printf "%s ", $3}')
case $PRELOAD in
  *libtsan*) echo "SKIP: p11-kit with a ThreadSanitizer build of the module (run with the plain build)"; exit 77 ;;
esac
DIR=$(mktemp -d /tmp/p11kXXXXXX)
cleanup() {
  trap '' TERM INT
  "$HERE/stack.sh" stop "$DIR"
  rm -rf "$DIR"
}
trap cleanup EXIT
# ctest's time-out ends the script with SIGTERM: the stack is stopped then too.
trap 'exit 143' TERM INT
"$HERE/stack.sh" "$DIR" "$BUILD" >/dev/null 2>"$DIR/stack.err" || {
  cat "$DIR/stack.err"; echo "FAIL: the token stack did not start"; exit 1; }
# The user's module file: the installed one, naming the built module.
mkdir -p "$DIR/home/.config/pkcs11/modules"
sed "s|^module:.*|module: $MODULE|" "$SRC/pkcs11/p11-kit/tolvex.module" \
  >"$DIR/home/.config/pkcs11/modules/tolvex.module"
grep -q "^module: $MODULE\$" "$DIR/home/.config/pkcs11/modules/tolvex.module" || {
  echo "FAIL: the module file has no module: line"; exit 1; }
# The stack (key database, log directory) is the user's own.
[ ${#AS[@]} -gt 0 ] && chown -R nobody "$DIR"
ENV=(env -i PATH="$PATH" HOME="$DIR/home" TOLVEX_DIR="$DIR"
     TOLVEX_LIBRARY="$BUILD/tolvex/libtolvex.so.0")
[ -n "$PRELOAD" ] && ENV+=(LD_PRELOAD="$PRELOAD" ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1)
cd "$DIR"
# A hang is a failure of its own, not the time-out of the whole test.
as_user() { timeout 120 "${AS[@]}" "${ENV[@]}" "$@"; }
FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }

as_user p11-kit list-modules >list.out 2>&1 || { cat list.out; fail "p11-kit list-modules"; }
grep -q '^tolvex: .*libtolvex_pkcs11\.so\.0' list.out || { cat list.out; fail "p11-kit does not list the module tolvex"; }
grep -q 'token: P11BANK' list.out || { cat list.out; fail "p11-kit lists no token P11BANK"; }
if [ -n "$PRELOAD" ]; then
  # As in clients.sh: p11tool with the sanitizer's runtime preloaded hangs
  # at its exit, after its work is done.
  echo "SKIP: p11tool with a sanitizer build of the module (runs with the plain build)"
elif command -v p11tool >/dev/null; then
  as_user p11tool --list-tokens >tokens.out 2>&1 || { cat tokens.out; fail "p11tool --list-tokens"; }
  grep -q 'token=P11BANK' tokens.out || { cat tokens.out; fail "p11tool lists no token P11BANK"; }
  as_user p11tool --list-all-certs "pkcs11:token=P11BANK" >certs.out 2>&1 ||
    { cat certs.out; fail "p11tool --list-all-certs"; }
  grep -q 'object=P11BANK-2;type=cert' certs.out || { cat certs.out; fail "p11tool shows no certificate of P11BANK"; }
else
  echo "SKIP: p11tool is not installed (scripts/deps.sh installs gnutls-bin)"
fi
PROXY=$(ls /usr/lib/*/p11-kit-proxy.so 2>/dev/null | head -n 1)
if command -v pkcs11-tool >/dev/null && [ -n "$PROXY" ]; then
  # enable-in names the programs by their executables: through the proxy
  # the program is pkcs11-tool, which the file leaves out until it is
  # added, as the operator adds the programs that sign.
  as_user pkcs11-tool --module "$PROXY" --list-slots >proxy-off.out 2>&1
  grep -q 'P11BANK' proxy-off.out && { cat proxy-off.out; fail "the module is loaded in a program its enable-in leaves out"; }
  sed -i 's|^enable-in: \(.*\)$|enable-in: \1, pkcs11-tool|' "$DIR/home/.config/pkcs11/modules/tolvex.module"
  as_user pkcs11-tool --module "$PROXY" --list-slots >proxy.out 2>&1 || { cat proxy.out; fail "pkcs11-tool through p11-kit-proxy"; }
  grep -q 'token label *: P11BANK' proxy.out || { cat proxy.out; fail "p11-kit-proxy shows no token P11BANK"; }
else
  echo "SKIP: pkcs11-tool or p11-kit-proxy.so is not installed (scripts/deps.sh installs opensc and p11-kit-modules)"
fi
[ $FAILED -eq 0 ] && echo "PASS: p11-kit loads the module by its module file"
exit $FAILED
