#!/bin/sh
# stack.sh DIR BUILD - a token stack for the module's tests in DIR: the HSM
# simulator on a free loopback port (its pid in DIR/hsmsim.pid), tolvex.ini
# over an SQLite key database made by tolvexctl, institution P11BANK
# provisioned (HSM index 3), its token's PIN (DIR/pin) and its certificate.
# stack.sh stop DIR ends the simulator and waits for it to be gone.
set -eu
if [ "$1" = stop ]; then
  # Returns once the simulator is gone (30 s at most), so that its port and
  # state file are free.
  if [ -f "$2/hsmsim.pid" ]; then
    pid=$(cat "$2/hsmsim.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  fi
  exit 0
fi
DIR=$1
BUILD=$2
CTL="$BUILD/tools/tolvexctl/tolvexctl --library $BUILD/tolvex/libtolvex.so.0"
DRIVER=${TOLVEX_TEST_SQLITE_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so}
mkdir -p "$DIR"
# tolvex.ini keeps the port in 16 signed bits: one below 32768, tried
# until one is free.
PORT=
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  WANT=$(( $(od -An -N2 -tu2 /dev/urandom) % 12000 + 20000 ))
  : >"$DIR/hsmsim.out"
  "$BUILD/tools/hsmsim/hsmsim" --listen 127.0.0.1:$WANT --lmk "$DIR/hsm.lmk" \
    --state "$DIR/hsm.state" --log-level E >"$DIR/hsmsim.out" 2>"$DIR/hsmsim.err" &
  echo $! >"$DIR/hsmsim.pid"
  i=0
  while [ ! -s "$DIR/hsmsim.out" ] && kill -0 "$(cat "$DIR/hsmsim.pid")" 2>/dev/null &&
        [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  PORT=$(head -n 1 "$DIR/hsmsim.out")
  [ "$PORT" = "$WANT" ] && break
  PORT=
  kill "$(cat "$DIR/hsmsim.pid")" 2>/dev/null || true
done
[ -n "$PORT" ] || { echo "stack.sh: the simulator did not start" >&2; exit 1; }
$CTL new-password-key "$DIR/tolvex.key" >/dev/null
ENC=$(echo "unused-Pa55" | $CTL encipher-password --key-file "$DIR/tolvex.key")
cat >"$DIR/tolvex.ini" <<INI
[General]
Directorio=$DIR
NivelLog=INF
[HSM]
HSMHost=127.0.0.1
HSMPort=$PORT
HSMTimeout=10
[Database]
DBConnectAtStartUp=1
DBConnectionType=0
DBServer=localhost
DBName=$DIR/keys.db
DBUser=tolvex_p11
DBPassword=$ENC
DBDialect=sqlite
DBDriver=$DRIVER
[Operacion]
UseExplicitLMK=0
[PKCS11]
PinTries=3
INI
$CTL --ini "$DIR" init-db >/dev/null
echo "AUTH-P11-0001" >"$DIR/auth.txt"
$CTL --ini "$DIR" provision --institution P11BANK --dek P11DEK --hsm-index 3 \
  --auth-file "$DIR/auth.txt" >/dev/null
echo "4711-p11" >"$DIR/pin"
$CTL --ini "$DIR" pkcs11-set-pin --institution P11BANK --iterations 20000 --pin-file "$DIR/pin" >/dev/null
$CTL --ini "$DIR" pkcs11-cert --institution P11BANK >/dev/null
echo "$PORT"
