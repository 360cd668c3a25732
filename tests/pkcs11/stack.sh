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
  for f in "$2"/hsmsim*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  done
  exit 0
fi
DIR=$1
BUILD=$2
CTL="$BUILD/tools/tolvexctl/tolvexctl --library $BUILD/tolvex/libtolvex.so.0"
DRIVER=${TOLVEX_TEST_SQLITE_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so}
mkdir -p "$DIR"
# start_sim NAME: a simulator of the directory's LMK with its own state
# file, its pid in DIR/NAME.pid; its port in PORT. tolvex.ini keeps the port
# in 16 signed bits: one below 32768, tried until one is free.
start_sim() {
  PORT=
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    WANT=$(( $(od -An -N2 -tu2 /dev/urandom) % 12000 + 20000 ))
    : >"$DIR/$1.out"
    "$BUILD/tools/hsmsim/hsmsim" --listen 127.0.0.1:$WANT --lmk "$DIR/hsm.lmk" \
      --state "$DIR/$1.state" --log-level E >"$DIR/$1.out" 2>"$DIR/$1.err" &
    echo $! >"$DIR/$1.pid"
    i=0
    while [ ! -s "$DIR/$1.out" ] && kill -0 "$(cat "$DIR/$1.pid")" 2>/dev/null &&
          [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    PORT=$(head -n 1 "$DIR/$1.out")
    [ "$PORT" = "$WANT" ] && return 0
    PORT=
    kill "$(cat "$DIR/$1.pid")" 2>/dev/null || true
  done
  echo "stack.sh: the simulator did not start" >&2
  exit 1
}
start_sim hsmsim
HOSTS=
# P11_STACK_SET=1: a set of two simulators (the key loaded in both).
if [ "${P11_STACK_SET:-}" = 1 ]; then
  FIRST=$PORT
  start_sim hsmsim2
  HOSTS="HSMHosts=127.0.0.1:$FIRST, 127.0.0.1:$PORT"
  PORT=$FIRST
fi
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
$HOSTS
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
