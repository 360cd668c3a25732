#!/usr/bin/env bash
# ha-demo.sh - the recipe of docs/ha.md on one machine: etcd and two Patroni
# nodes (PostgreSQL 15, synchronous_mode) on loopback, the tolvex schema on
# the leader, then the failover test's first case against them: 16 threads
# signing with DBHosts naming both nodes and DBReconnect=1, the leader's
# node (Patroni and PostgreSQL) killed with SIGKILL under load, Patroni
# promoting the synchronous standby. Prints the test's counts (calls,
# returned 0, 99, audit rows, acknowledged rows lost) and what db-status
# shows. Run after scripts/deps.sh; installs scripts/ha-demo-packages.txt.
#   scripts/ha-demo.sh            # KEEP=1 leaves the processes and files
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bindir="${PG_BINDIR:-/usr/lib/postgresql/15/bin}"
driver="/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"
build="$here/build/release"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
missing=()
while read -r p; do
  case "$p" in ''|'#'*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done <"$here/scripts/ha-demo-packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# The Debian packages start a default etcd service on 2379: the demo runs
# its own on free ports and leaves that one alone.

echo "== building the library, the simulator, tolvexctl and the failover test"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target tolvex hsmsim tolvexctl test_failover >/dev/null

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
free_port() {
  local p
  for _ in $(seq 1 50); do
    # Below the ephemeral range (32768 up), where a client socket of the
    # moment may hold the port.
    p=$(( 20000 + RANDOM % 12000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! grep -qx "$p" "$dir/ports" 2>/dev/null; then
      echo "$p" >>"$dir/ports"
      echo "$p"
      return 0
    fi
  done
  return 1
}

dir="$(mktemp -d /tmp/tolvex-ha.XXXXXX)"
chmod 0755 "$dir"
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
pids=()
cleanup() {
  set +e
  [ "${KEEP:-0}" = 1 ] && { echo "kept: $dir (processes ${pids[*]})"; return; }
  local daemons=()
  for n in node2 node1 etcd; do
    [ -f "$dir/$n.pid" ] && daemons+=("$(daemon_pid "$n")")
  done
  for p in "${daemons[@]}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 2
  for n in node1 node2; do
    [ -f "$dir/$n/postmaster.pid" ] && as_owner "$bindir/pg_ctl" -D "$dir/$n" -m immediate stop >/dev/null 2>&1 || true
  done
  for p in "${daemons[@]}" "${pids[@]}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

ec="$(free_port)"; ep="$(free_port)"
echo "== etcd on 127.0.0.1:$ec"
# start_daemon NAME COMMAND...: COMMAND in the background (as postgres when
# root), its starter's pid in DIR/NAME.pid; daemon_pid NAME: the daemon's
# own pid (as root, the child of runuser).
start_daemon() {
  local name="$1"; shift
  bash -c 'echo $$ >"$0"; if [ "$(id -u)" -eq 0 ]; then exec runuser -u postgres -- "$@"; else exec "$@"; fi' \
    "$dir/$name.pid" "$@" >"$dir/$name.log" 2>&1 &
  pids+=($!)
}
daemon_pid() {
  local p; p="$(cat "$dir/$1.pid")"
  if [ "$(id -u)" -eq 0 ]; then ps -o pid= --ppid "$p" | tr -d ' ' || true; else echo "$p"; fi
}
start_daemon etcd etcd --name demo --data-dir "$dir/etcd" \
  --listen-client-urls "http://127.0.0.1:$ec" --advertise-client-urls "http://127.0.0.1:$ec" \
  --listen-peer-urls "http://127.0.0.1:$ep" --initial-advertise-peer-urls "http://127.0.0.1:$ep" \
  --initial-cluster "demo=http://127.0.0.1:$ep"

superpass="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
replpass="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
apppass="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
declare -A pgport rest
for n in node1 node2; do
  pgport[$n]="$(free_port)"
  rest[$n]="$(free_port)"
  as_owner tee "$dir/$n.yml" >/dev/null <<YML
scope: tolvex-demo
name: $n
restapi:
  listen: 127.0.0.1:${rest[$n]}
  connect_address: 127.0.0.1:${rest[$n]}
etcd3:
  hosts: 127.0.0.1:$ec
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 1
    retry_timeout: 4
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: false
      parameters:
        synchronous_commit: 'on'
        max_wal_senders: 5
        wal_keep_size: 64MB
  initdb:
    - encoding: UTF8
    - locale: C
  pg_hba:
    - local all all trust
    - local replication all trust
    - host replication replicator 127.0.0.1/32 scram-sha-256
    - host all all 127.0.0.1/32 scram-sha-256
postgresql:
  listen: 127.0.0.1:${pgport[$n]}
  connect_address: 127.0.0.1:${pgport[$n]}
  data_dir: $dir/$n
  bin_dir: $bindir
  pgpass: $dir/$n.pgpass
  basebackup:
    - checkpoint: fast
  authentication:
    superuser:
      username: postgres
      password: '$superpass'
    replication:
      username: replicator
      password: '$replpass'
  parameters:
    unix_socket_directories: '$dir'
YML
done

# role_of NODE: the node's role from its REST API (Patroni 3.0 says
# "master" for the leader, later versions "primary"), or nothing.
role_of() {
  python3 - "${rest[$1]}" <<'PY' 2>/dev/null || true
import json, sys, urllib.request
try:
    with urllib.request.urlopen("http://127.0.0.1:%s/patroni" % sys.argv[1], timeout=2) as r:
        print(json.load(r).get("role", ""))
except Exception:
    pass
PY
}
sync_of() {
  as_owner "$bindir/psql" -X -A -t -h "$dir" -p "${pgport[node1]}" -U postgres -d postgres \
    -c "SELECT sync_state FROM pg_stat_replication WHERE application_name='node2'" 2>/dev/null || true
}
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.5; done
  return 1
}

echo "== Patroni node1 (PostgreSQL on 127.0.0.1:${pgport[node1]})"
start_daemon node1 patroni "$dir/node1.yml"
is_leader() { case "$(role_of "$1")" in master|primary) return 0 ;; *) return 1 ;; esac; }
wait_for 60 is_leader node1 \
  || { echo "node1 did not become the leader" >&2; tail -20 "$dir/node1.log" >&2; exit 1; }

echo "== the tolvex role, database and schema on the leader"
psqlsu=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "${pgport[node1]}" -U postgres)
as_owner "${psqlsu[@]}" -d postgres -c "CREATE ROLE tolvex LOGIN PASSWORD '$apppass'" \
  -c "CREATE DATABASE tolvex OWNER tolvex" -c "GRANT pg_monitor TO tolvex" >/dev/null
{ cat "$here/db/postgresql/schema.sql"; echo "BEGIN;"; cat "$here/db/errors.sql"; echo "COMMIT;"; } \
  | PGPASSWORD="$apppass" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "${pgport[node1]}" \
      -U tolvex -d tolvex >/dev/null

echo "== Patroni node2 (PostgreSQL on 127.0.0.1:${pgport[node2]}), the synchronous standby"
start_daemon node2 patroni "$dir/node2.yml"
is_sync() { [ "$(sync_of)" = sync ]; }
wait_for 90 is_sync \
  || { echo "node2 did not become the synchronous standby" >&2; tail -20 "$dir/node2.log" >&2; exit 1; }
echo "   node1: $(role_of node1), node2: $(role_of node2), sync state of node2: $(sync_of)"

# An operator's tolvex.ini for db-status, its password enciphered.
ctl="$build/tools/tolvexctl/tolvexctl"
"$ctl" new-password-key "$dir/tolvex.key" >/dev/null
encpass="$(printf '%s\n' "$apppass" | "$ctl" encipher-password --key-file "$dir/tolvex.key")"
cat >"$dir/tolvex.ini" <<INI
[General]
Directorio=$dir
NivelLog=ERR
[HSM]
HSMHost=127.0.0.1
HSMPort=1500
[Database]
DBConnectAtStartUp=0
DBConnectionType=0
DBHosts=127.0.0.1:${pgport[node1]}, 127.0.0.1:${pgport[node2]}
DBName=tolvex
DBUser=tolvex
DBPassword=$encpass
DBPasswordKeyFile=$dir/tolvex.key
DBDriver=$driver
DBDialect=postgresql
DBReconnect=1
[Operacion]
UseExplicitLMK=0
INI
echo "== tolvexctl db-status"
"$ctl" --ini "$dir/tolvex.ini" db-status | sed 's/^/   /' || true

# The test's kill: the leader's whole node (Patroni and its postmaster)
# with SIGKILL, so that its leader key expires (ttl 10 s) and Patroni on
# node2 promotes. Its promoted check: node2 takes writes.
pat1="$(daemon_pid node1)"
pm1="$(head -1 "$dir/node1/postmaster.pid")"
kill_cmd="kill -9 $pat1 $pm1"
promoted_cmd="for i in \$(seq 1 120); do [ \"\$(PGPASSWORD=$apppass $bindir/psql -X -A -t -h 127.0.0.1 -p ${pgport[node2]} -U tolvex -d tolvex -c 'SELECT pg_is_in_recovery()' 2>/dev/null)\" = f ] && exit 0; sleep 0.5; done; exit 1"

echo "== 16 threads signing, DBConnections=4, DBHosts=127.0.0.1:${pgport[node1]}, 127.0.0.1:${pgport[node2]}, DBReconnect=1"
echo "   the leader's node is killed under load; Patroni promotes node2"
set +e
TOLVEX_FAILOVER_EXTERNAL=1 \
TOLVEX_PAIR_PRIMARY_PORT="${pgport[node1]}" TOLVEX_PAIR_STANDBY_PORT="${pgport[node2]}" \
TOLVEX_PAIR_DB=tolvex TOLVEX_PAIR_USER=tolvex TOLVEX_PAIR_PASSWORD="$apppass" \
TOLVEX_PAIR_DRIVER="$driver" TOLVEX_FAILOVER_KILL="$kill_cmd" TOLVEX_FAILOVER_PROMOTED="$promoted_cmd" \
  "$build/tests/test_failover" --gtest_filter=Failover.PrimaryKilledMidRunWithRenewal >"$dir/test.log" 2>&1
rc=$?
set -e
grep -E '^\[ failover \]|Failure|Expected|OK \]|FAILED  \]' "$dir/test.log" || true
[ $rc -ne 0 ] && sed -n '1,80p' "$dir/test.log"
echo "   after: node1: killed, node2: $(role_of node2)"
echo "== tolvexctl db-status"
"$ctl" --ini "$dir/tolvex.ini" db-status | sed 's/^/   /' || true
echo "== result: $([ $rc -eq 0 ] && echo "0 acknowledged rows lost, every check passed" || echo "a check failed (test exit $rc)")"
exit $rc
