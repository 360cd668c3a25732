#!/usr/bin/env bash
# main.sh - the main job: on a fresh Debian machine installs what the build
# needs, builds tolvex (release), starts the HSM simulator on a free loopback
# port, writes tolvex.ini and a password key file into a work directory,
# creates the SQLite key database (tolvexctl init-db), provisions it and
# runs every export of tolvex (plain and _th) with tools/demo, prints what
# ran and its result, runs signature steps on a set of two simulators with
# one stopped half-way, runs the zelmo round (libzelmo_intstd and
# libzelmo_base with a fresh key file) and stops the simulator. Exit status 0 only when
# everything worked. Each run starts from an empty work directory.
#   WORK_DIR=DIR   work directory (default build/main-job)
#   JOBS=N         parallel compile jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
jobs=${JOBS:-4}
build="$repo/build/main-release"
work="${WORK_DIR:-$repo/build/main-job}"

say() { printf '== %s\n' "$*"; }

say "dependencies"
scripts/deps.sh

say "release build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tolvex hsmsim tolvexctl tolvex_demo >/dev/null
sim="$build/tools/hsmsim/hsmsim"
ctl="$build/tools/tolvexctl/tolvexctl"
demo="$build/tools/demo/tolvex_demo"

say "work directory $work"
case "$work" in /|"") echo "main.sh: refusing work directory '$work'" >&2; exit 1 ;; esac
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
trap stop_sim EXIT

# The HSM port must fit the 16-bit signed setting: try free ports below
# 32768 until the simulator reports one it listens on.
say "HSM simulator"
port=""
for _ in $(seq 1 20); do
  try=$(( 20000 + RANDOM % 12000 ))
  if (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null; then continue; fi
  : >"$work/hsm.port"
  "$sim" --listen "127.0.0.1:$try" --lmk "$work/hsm.lmk" --state "$work/hsm.state" \
         --log-level E >"$work/hsm.port" 2>"$work/hsm.err" &
  sim_pid=$!
  for _ in $(seq 1 50); do
    if [ -s "$work/hsm.port" ] || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ "$(head -n1 "$work/hsm.port" 2>/dev/null)" = "$try" ]; then port=$try; break; fi
  stop_sim
done
[ -n "$port" ] || { echo "main.sh: the HSM simulator did not start" >&2; cat "$work/hsm.err" >&2 || true; exit 1; }
echo "listening on 127.0.0.1:$port"

say "configuration and key database"
"$ctl" new-password-key "$work/tolvex.key"
password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
# The password travels on standard input, never on a command line.
enc="$(printf '%s\n' "$password" | "$ctl" encipher-password --key-file "$work/tolvex.key")"
# DBName holds at most 31 characters: the database file is named relative
# to the work directory, where the demo runs.
cat >"$work/tolvex.ini" <<EOF
[General]
Directorio=$work
NivelLog=INF
[HSM]
HSMHost=127.0.0.1
HSMPort=$port
HSMTimeout=10
[Database]
DBConnectAtStartUp=1
DBConnectionType=0
DBServer=localhost
DBName=keys.db
DBUser=tolvex_main
DBPassword=$enc
DBPasswordKeyFile=$work/tolvex.key
DBDialect=sqlite
DBDriver=SQLite3
[Operacion]
UseExplicitLMK=0
EOF
"$ctl" --ini "$work" init-db >/dev/null
ls "$work"

say "every export"
status=0
(cd "$work" && TOLVEX_DIR="$work" "$demo") || status=$?

# The HSM set: a second simulator with the same LMK file (its own state)
# joins the first; tolvex.ini lists both with HSMBalance=spread. A key
# provisioned then is loaded into both; signature steps run, the first
# simulator is stopped after half of them, and the rest still succeed.
say "HSM set: two simulators, spread"
"$sim" --listen 127.0.0.1:0 --lmk "$work/hsm.lmk" --state "$work/hsm2.state" \
       --log-level E >"$work/hsm2.port" 2>"$work/hsm2.err" &
sim2_pid=$!
trap 'stop_sim; kill -TERM "$sim2_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  if [ -s "$work/hsm2.port" ] || ! kill -0 "$sim2_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
port2="$(head -n1 "$work/hsm2.port" 2>/dev/null || true)"
if [ -z "$port2" ]; then
  echo "main.sh: the second HSM simulator did not start" >&2
  status=1
else
  sed -i "s/^HSMPort=.*/HSMPort=$port\nHSMHosts=127.0.0.1:$port, 127.0.0.1:$port2\nHSMBalance=spread\nHSMRetryAfter=5\nHSMConnections=2/" \
    "$work/tolvex.ini"
  printf 'AUTH-SET-0001\n' >"$work/set-auth.txt"
  "$ctl" --ini "$work" provision --institution SETBANK --dek SETDEK --hsm-index 9 \
    --auth-file "$work/set-auth.txt" >/dev/null || status=$?
  "$ctl" --ini "$work" hsm-status || status=$?
  steps=10
  ok=0
  for i in $(seq 1 $steps); do
    if [ "$i" -eq $(( steps / 2 + 1 )) ]; then
      echo "stopping the first simulator (127.0.0.1:$port) before step $i"
      stop_sim
    fi
    data="set step $i"
    if sig="$("$ctl" --ini "$work" sign --institution SETBANK "$data")" &&
       "$ctl" --ini "$work" verify --institution SETBANK --signature "$sig" "$data"; then
      ok=$(( ok + 1 ))
      echo "step $i: signature made and verified"
    else
      echo "step $i: FAILED"
      status=1
    fi
  done
  "$ctl" --ini "$work" hsm-status || true
  if [ "$ok" -eq "$steps" ]; then
    echo "all $steps signature steps succeeded; steps $(( steps / 2 + 1 )) to $steps ran with one simulator stopped"
  fi
  # The work directory's tolvex.ini is left naming the simulator of the set
  # that kept running, not the set with one member stopped: a set of one
  # (its port is above what HSMPort takes).
  sed -i -e '/^HSMHost=/d' -e '/^HSMPort=/d' -e '/^HSMBalance=/d' -e '/^HSMRetryAfter=/d' \
    -e "s/^HSMHosts=.*/HSMHosts=127.0.0.1:$port2/" "$work/tolvex.ini"
  echo "tolvex.ini names the simulator that kept running: 127.0.0.1:$port2 (state hsm2.state)"
fi
kill -TERM "$sim2_pid" 2>/dev/null || true
wait "$sim2_pid" 2>/dev/null || true

# The zelmo round: a key file made by zelmo_keyfile; the round an
# application runs through the zelmo_* / zelmof_* exports of libzelmo_intstd
# (over libzelmo_base), then one function of each group of libzelmo_base
# through raw base frames (zelmo_base and zelmof_base).
say "zelmo round"
cmake --build "$build" -j"$jobs" \
  --target zelmo_base zelmo_intstd zelmo_keyfile zelmo_demo zelmo_intstd_demo >/dev/null
zwork="$work/zelmo"
mkdir -p "$zwork/app" "$zwork/base"
"$build/tools/zelmo_keyfile/zelmo_keyfile" "$zwork/zelmo.key" || status=$?
say "zelmo round through libzelmo_intstd"
"$build/tools/zelmo_intstd_demo/zelmo_intstd_demo" "$zwork/zelmo.key" "$zwork/app" || status=$?
say "zelmo round through raw libzelmo_base frames"
"$build/tools/zelmo_demo/zelmo_demo" "$build/libzelmo_base/libzelmo_base.so" \
  "$zwork/zelmo.key" "$zwork/base" || status=$?

stop_sim
if [ "$status" -eq 0 ]; then
  say "main job succeeded (log files in $work)"
else
  say "main job FAILED ($status); see $work/tolvsec*.log"
fi
exit "$status"
