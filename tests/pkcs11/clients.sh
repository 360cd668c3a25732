#!/bin/bash
# clients.sh BUILD - the module under the standard's real clients, over one
# token stack (stack.sh): OpenSC's pkcs11-tool (slots, objects, login and
# sign, checked with openssl dgst -verify; --test), OpenSSL's pkcs11 engine
# (the public key and certificate through pkcs11: URIs), GnuTLS p11tool
# (listing and export) and Java's SunPKCS11 key store signing from 8
# threads. The commands are those of docs/pkcs11.md. A client that is not
# installed is reported and the test ends as skipped (77); every client
# present must pass.
set -u
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d /tmp/p11cXXXXXX)
trap '"$HERE/stack.sh" stop "$DIR"; rm -rf "$DIR"' EXIT
"$HERE/stack.sh" "$DIR" "$BUILD" >/dev/null 2>"$DIR/stack.err" || {
  cat "$DIR/stack.err"; echo "FAIL: the token stack did not start"; exit 1; }
export TOLVEX_DIR=$DIR TOLVEX_LIBRARY=$BUILD/tolvex/libtolvex.so.0
MODULE=$BUILD/pkcs11/libtolvex_pkcs11.so.0
PIN=$(cat "$DIR/pin")
# A sanitizer build of the module needs its runtimes first in a client that
# was not built with them.
PRELOAD=$(ldd "$MODULE" | awk '/lib(asan|ubsan|tsan)\.so/ {printf "%s ", $3}')
case $PRELOAD in
  *libtsan*)
    # The clients' own threads (the JVM's above all) are not instrumented.
    echo "SKIP: the clients with a ThreadSanitizer build of the module (run with the plain build)"
    exit 77 ;;
esac
if [ -n "$PRELOAD" ]; then
  export LD_PRELOAD=$PRELOAD
  # The clients' own leaks and signal handlers are theirs, not the module's.
  export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1
fi
FAILED=0 SKIPPED=0
cd "$DIR"
printf 'pay 100 to account 12-345\n' >data

fail() { echo "FAIL: $*"; FAILED=1; }
have() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "SKIP: $1 is not installed (scripts/deps.sh installs $2)"
  SKIPPED=1
  return 1
}
# run NAME CMD...: the command's output in NAME.out; false when it failed.
run() {
  local name=$1; shift
  "$@" >"$name.out" 2>&1 || { cat "$name.out"; return 1; }
}

if have pkcs11-tool opensc; then
  run slots pkcs11-tool --module "$MODULE" --list-slots || fail "pkcs11-tool --list-slots"
  grep -q 'token label *: P11BANK' slots.out || fail "no token P11BANK in --list-slots"
  run objects pkcs11-tool --module "$MODULE" --list-objects || fail "pkcs11-tool --list-objects"
  grep -q 'Public Key Object; RSA 2048 bits' objects.out || fail "no public key listed"
  grep -q 'Certificate Object' objects.out || fail "no certificate listed"
  grep -q 'Private Key Object' objects.out && fail "a private key listed without login"
  run login-objects pkcs11-tool --module "$MODULE" --login --pin "$PIN" --list-objects ||
    fail "pkcs11-tool --login --list-objects"
  grep -q 'Private Key Object; RSA' login-objects.out || fail "no private key after login"
  run sign pkcs11-tool --module "$MODULE" --login --pin "$PIN" --sign -m SHA256-RSA-PKCS \
    --id 02 -i data -o data.sig || fail "pkcs11-tool --sign"
  run pub pkcs11-tool --module "$MODULE" --read-object --type pubkey --id 02 -o pub.der ||
    fail "pkcs11-tool --read-object"
  openssl pkey -pubin -inform DER -in pub.der -out pub.pem 2>/dev/null || fail "the public key"
  run verify openssl dgst -sha256 -verify pub.pem -signature data.sig data ||
    fail "openssl dgst -verify of pkcs11-tool's signature"
  # --test goes as far as the mechanisms do: no random numbers, no
  # decryption are offered.
  pkcs11-tool --module "$MODULE" --login --pin "$PIN" --test >test.out 2>&1
  grep -q 'all 4 signature functions seem to work' test.out &&
    grep -q 'SHA256-RSA-PKCS: OK' test.out || { cat test.out; fail "pkcs11-tool --test signatures"; }
fi

ENGINE=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -n 1)
if [ -z "$ENGINE" ]; then
  echo "SKIP: OpenSSL's pkcs11 engine is not installed (scripts/deps.sh installs libengine-pkcs11-openssl)"
  SKIPPED=1
else
  export PKCS11_MODULE_PATH=$MODULE
  URI="pkcs11:token=P11BANK;object=P11BANK-2"
  run engine-pub openssl pkey -engine pkcs11 -inform engine -pubin -in "$URI;type=public" \
    -out engine-pub.pem || fail "openssl pkey through the engine"
  cmp -s <(openssl pkey -pubin -in engine-pub.pem -outform DER) pub.der ||
    fail "the engine's public key is not the token's"
  [ -f data.sig ] && { run engine-verify openssl dgst -sha256 -verify engine-pub.pem \
    -signature data.sig data || fail "openssl dgst -verify with the engine's key"; }
  # Signing through the engine asks for CKM_RSA_PKCS over a DigestInfo,
  # which the module does not offer: the refusal is clean.
  openssl dgst -engine pkcs11 -keyform engine -sha256 -sign "$URI;type=private;pin-value=$PIN" \
    -out engine.sig data >engine-sign.out 2>&1
  grep -q 'Mechanism invalid' engine-sign.out || { cat engine-sign.out; fail "the engine's sign"; }
  unset PKCS11_MODULE_PATH
fi

if [ -n "$PRELOAD" ]; then
  # p11-kit's exit handler waits forever on the locale lock with the address
  # sanitizer's runtime preloaded (p11tool hangs after its work is done).
  echo "SKIP: p11tool with a sanitizer build of the module (runs with the plain build)"
  SKIPPED=1
elif have p11tool gnutls-bin; then
  run p11-list p11tool --provider "$MODULE" --list-all || fail "p11tool --list-all"
  grep -q 'token=P11BANK;id=%02;object=P11BANK-2;type=cert' p11-list.out ||
    fail "p11tool lists no certificate"
  run p11-login env GNUTLS_PIN="$PIN" p11tool --provider "$MODULE" --login --list-privkeys \
    "pkcs11:token=P11BANK" || fail "p11tool --login --list-privkeys"
  grep -q 'type=private' p11-login.out || fail "p11tool lists no private key after login"
  run p11-cert p11tool --provider "$MODULE" --export "pkcs11:token=P11BANK;object=P11BANK-2;type=cert" \
    --outfile cert.pem || fail "p11tool --export"
  cmp -s <(openssl x509 -in cert.pem -pubkey -noout) pub.pem || fail "the certificate's key"
  openssl x509 -in cert.pem -noout -subject | grep -q 'CN *= *P11BANK-2' || fail "the subject"
  openssl verify -CAfile cert.pem cert.pem >/dev/null 2>&1 ||
    fail "the certificate's self-signature (made by the HSM key) does not verify"
fi

if have java openjdk-17-jdk-headless; then
  printf 'name = tolvex\nlibrary = %s\nslot = 0\n' "$MODULE" >java.cfg
  run java java "$HERE/P11Sign.java" java.cfg "$PIN" 8 5 || fail "Java SunPKCS11"
  grep -q 'alias P11BANK-2: 40 signatures verified' java.out || fail "Java's signatures"
fi

[ $FAILED = 0 ] || exit 1
[ $SKIPPED = 0 ] || exit 77
echo "every client present passed"
