#!/usr/bin/env bash
# installed_client.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS] - installs the build
# into a temporary prefix (or, with INSTALLED_PREFIX, takes the prefix of an
# installed package as it is), builds the C99 clients against it once through
# pkg-config and once through find_package(tolvex): the zelmo client runs
# its password and record MAC round trips on a key file made by the
# installed zelmo_keyfile, the tolvex client runs against the installed HSM
# simulator and a SQLite key database made by the installed mkdb.sh. Exit
# status 0 when everything matched.
set -euo pipefail
build=$1
src=$2
extra=${3:-}
cmake=${CMAKE_COMMAND:-cmake}
cc=${CC:-cc}

work="$(mktemp -d /tmp/tvpkgXXXXXX)"  # short: DBName holds 31 characters
sim_pid=""
pg_dir=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$pg_dir" ]; then "$src/scripts/pg-test-server.sh" stop "$pg_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "installed_client.sh: $*" >&2; exit 1; }

step() { echo "== $*"; }

pkg_config=(pkg-config)
if [ -n "${INSTALLED_PREFIX:-}" ]; then
  prefix=$INSTALLED_PREFIX
  # The packages' .pc files name /usr; here that is the unpacked root.
  pkg_config=(pkg-config --define-variable=prefix="$prefix")
  step "the packages unpacked in $prefix"
else
  step "install into $work/prefix"
  "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
  prefix="$work/prefix"
fi
for f in include/tolvex.h include/tolvex_codes.h; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
pc="$(find "$prefix" -name tolvex.pc -print -quit)"
[ -n "$pc" ] || fail "no tolvex.pc installed"
soname_link="$(find "$prefix" -name 'libtolvex.so.0' -print -quit)"
[ -L "$soname_link" ] || fail "no libtolvex.so.0 link installed"
[ -f "$(find "$prefix" -path '*/cmake/tolvex/tolvexConfig.cmake' -print -quit)" ] \
  || fail "no CMake package installed"
[ -f "$prefix/share/doc/tolvex/examples/tolvex.ini" ] || fail "no sample tolvex.ini installed"

header_version="$(sed -n 's/^#define TOLVEX_VERSION "\(.*\)"$/\1/p' "$prefix/include/tolvex.h")"
[ -n "$header_version" ] || fail "no TOLVEX_VERSION in the installed header"

step "client through pkg-config"
if [ -z "${INSTALLED_PREFIX:-}" ]; then
  # Written with the prefix of this install: plain paths, no "..".
  grep -qx "prefix=$prefix" "$pc" && grep -qx 'includedir=${prefix}/include' "$pc" \
    || fail "tolvex.pc does not name the prefix $prefix: $(cat "$pc")"
  if [ -x "$prefix/bin/hsmsim" ]; then
    # Outside /usr the simulator's settings stay under the prefix, where
    # its unit reads them.
    [ -f "$prefix/etc/default/hsmsim" ] || fail "no $prefix/etc/default/hsmsim"
    grep -qx "EnvironmentFile=-$prefix/etc/default/hsmsim" "$prefix/lib/systemd/system/hsmsim.service" \
      || fail "the unit under $prefix does not read $prefix/etc/default/hsmsim"
  fi
fi
export PKG_CONFIG_PATH="$(dirname "$pc")"
pc_version="$("${pkg_config[@]}" --modversion tolvex)"
[ "$pc_version" = "$header_version" ] || fail "tolvex.pc says $pc_version, tolvex.h $header_version"
libdir="$("${pkg_config[@]}" --variable=libdir tolvex)"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic -Werror -Wall -Wextra $extra $("${pkg_config[@]}" --cflags tolvex) \
  "$src/tests/package/client.c" -o "$work/client_pc" \
  $("${pkg_config[@]}" --libs tolvex) -Wl,-rpath,"$libdir" $extra
[ "$("$work/client_pc" version)" = "$header_version" ] || fail "client_pc version"

step "client through find_package"
"$cmake" -S "$src/tests/package/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCLIENT_SOURCE="$src/tests/package/client.c" \
  -DZELMO_CLIENT_SOURCE="$src/tests/package/zelmo_client.c" -DEXTRA_FLAGS="$extra" \
  -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; fail "the consumer project did not configure"; }
"$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; fail "the consumer project did not build"; }
[ "$(cat "$work/consumer/found-version")" = "$header_version" ] \
  || fail "find_package found version $(cat "$work/consumer/found-version")"
grep -q -- "-std=c99" "$work/consumer/CMakeFiles/client.dir/flags.make" \
  || fail "the consumer was not compiled as C99"

step "zelmo libraries, headers and tools installed"
for f in include/zelmo.h include/zelmo_base.h; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for lib in libzelmo_base libzelmo_intstd; do
  link="$(find "$prefix" -name "$lib.so.0" -print -quit)"
  [ -L "$link" ] || fail "no $lib.so.0 link installed"
  [ "$(readlink "$link")" = "$lib.so.$header_version" ] || fail "$lib.so.0 -> $(readlink "$link")"
done
zlibdir="$(dirname "$link")"
# libzelmo_intstd needs libzelmo_base by its soname and finds it beside itself.
# (grep reads to the end: an early exit would make the pipe's writer fail.)
readelf -d "$zlibdir/libzelmo_intstd.so.0" | grep 'NEEDED.*\[libzelmo_base\.so\.0\]' >/dev/null \
  || fail "libzelmo_intstd does not need libzelmo_base.so.0"
readelf -d "$zlibdir/libzelmo_intstd.so.0" | grep 'R.*PATH.*\[\$ORIGIN\]' >/dev/null \
  || fail "libzelmo_intstd has no \$ORIGIN run path"
"$src/scripts/check-exports.sh" "$zlibdir/libzelmo_base.so.0" "$prefix/include/zelmo_base.h"
"$src/scripts/check-exports.sh" "$zlibdir/libzelmo_intstd.so.0" "$prefix/include/zelmo.h"
zheader_version="$(sed -n 's/^#define ZELMO_VERSION "\(.*\)"$/\1/p' "$prefix/include/zelmo.h")"
[ "$zheader_version" = "$header_version" ] \
  || fail "zelmo.h says $zheader_version, tolvex.h $header_version"

zpc="$(find "$prefix" -name zelmo.pc -print -quit)"
[ -n "$zpc" ] || fail "no zelmo.pc installed"
[ "$("${pkg_config[@]}" --modversion zelmo)" = "$zheader_version" ] || fail "zelmo.pc version"

step "zelmo client through pkg-config"
# --as-needed leaves libzelmo_base out of the client (it calls only
# libzelmo_intstd): libzelmo_intstd must find it on its own.
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic -Werror -Wall -Wextra $extra $("${pkg_config[@]}" --cflags zelmo) \
  "$src/tests/package/zelmo_client.c" -o "$work/zelmo_client_pc" \
  -Wl,--as-needed $("${pkg_config[@]}" --libs zelmo) \
  -Wl,-rpath,"$("${pkg_config[@]}" --variable=libdir zelmo)" $extra
[ "$("$work/zelmo_client_pc" version)" = "$zheader_version" ] || fail "zelmo_client_pc version"
[ "$("$work/consumer/zelmo_client" version)" = "$zheader_version" ] \
  || fail "the find_package zelmo client's version"

step "zelmo round trips on a key file of the installed zelmo_keyfile"
[ -x "$prefix/bin/zelmo_keyfile" ] && [ -x "$prefix/bin/zelmoctl" ] \
  || fail "zelmo_keyfile and zelmoctl are not installed"
for page in zelmoctl.1 zelmo_keyfile.1; do
  [ -f "$prefix/share/man/man1/$page.gz" ] || fail "no man page $page.gz"
done
"$prefix/bin/zelmo_keyfile" "$work/z.key"
env -u LD_LIBRARY_PATH "$work/zelmo_client_pc" run "$work/z.key"
env -u LD_LIBRARY_PATH "$work/consumer/zelmo_client" run "$work/z.key"
# The installed zelmoctl runs on the installed libraries.
ldd "$prefix/bin/zelmoctl" | grep "libzelmo_intstd.so.0 => $prefix/" >/dev/null \
  || fail "the installed zelmoctl does not load the installed libzelmo_intstd"
zctl() { env -u LD_LIBRARY_PATH "$prefix/bin/zelmoctl" -k "$work/z.key" "$@"; }
mac="$(zctl mac-record --method 2 "RECORD 0001")"
zctl verify-record --method 2 --mac "$mac" "RECORD 0001" >/dev/null \
  || fail "zelmoctl record MAC round trip"

step "HSM simulator and key database"
hsmsim="$prefix/bin/hsmsim"
driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
# Without the simulator (TOLVEX_BUILD_TOOLS=OFF) or the SQLite driver the
# run is skipped (ctest's SKIP_RETURN_CODE).
if [ ! -x "$hsmsim" ] || [ ! -f "$driver" ]; then
  echo "installed_client.sh: no hsmsim or no SQLite ODBC driver; run skipped"
  exit 77
fi
# A free loopback port below 32768 (HSMPort is a signed 16-bit number).
port=""
for _ in $(seq 1 20); do
  want=$(( 20000 + RANDOM % 12000 ))
  : >"$work/hsmsim.out"
  "$hsmsim" --listen "127.0.0.1:$want" --log-level E >"$work/hsmsim.out" 2>"$work/hsmsim.log" &
  sim_pid=$!
  # It prints the port it listens on once it is ready; it exits when the
  # port is taken.
  for _ in $(seq 1 300); do
    if [ "$(head -n 1 "$work/hsmsim.out")" = "$want" ]; then port=$want; break; fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
done
[ -n "$port" ] || fail "hsmsim did not start"

db="$work/k.db"
"$prefix/share/tolvex/scripts/mkdb.sh" "$db" >/dev/null
mkdir "$work/run"
cat >"$work/run/tolvex.ini" <<INI
[General]
Directorio=$work/run
NivelLog=ERR
[HSM]
HSMHost=127.0.0.1
HSMPort=$port
[Database]
DBConnectAtStartUp=1
DBConnectionType=0
DBServer=localhost
DBName=$db
DBUser=tolvex
DBDriver=$driver
DBDialect=sqlite
[Operacion]
UseExplicitLMK=0
INI
cd "$work/run"

step "key generation, pkg-config client"
"$work/client_pc" genkey >"$work/keys"
grep -q '^PUB [0-9A-F][0-9A-F]*$' "$work/keys" && grep -q '^PRIV [0-9A-F][0-9A-F]*$' "$work/keys" \
  || fail "genkey gave no keys"

step "provision BANK with the installed tolvexctl"
# Its rows (RSA pair, HSM index 5, DEK, authentication text) go through the
# library's ODBC layer with bound parameters.
[ -x "$prefix/bin/tolvexctl" ] || fail "tolvexctl is not installed"
printf 'AUTH-TEXT-BANK\n' >"$work/auth.txt"
env -u LD_LIBRARY_PATH "$prefix/bin/tolvexctl" --ini "$work/run/tolvex.ini" provision \
  --institution BANK --dek DEK01 --hsm-index 5 --auth-file "$work/auth.txt" >"$work/provision.log" \
  || { cat "$work/provision.log" >&2; fail "tolvexctl provision failed"; }

step "signature round trip, pkg-config client"
"$work/client_pc" sign BANK
step "signature round trip, find_package client"
"$work/consumer/client" sign BANK
[ "$(sqlite3 "$db" "SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_NUMERO_CLAVE = 2")" = 5 ] \
  || fail "the HSM index was not recorded"
echo "installed package: both clients passed"

# The packages deployed over PostgreSQL as docs/database.md says: the
# installed grants.sql gives an application login and a provisioning login
# their rights, the installed example tolvex-postgresql.ini (with this
# run's values) connects them. Only for the packages, and where a
# PostgreSQL server and its ODBC driver are installed.
pg_driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
if [ -z "${INSTALLED_PREFIX:-}" ]; then exit 0; fi
if [ ! -x /usr/lib/postgresql/15/bin/initdb ] || [ ! -f "$pg_driver" ]; then
  echo "installed_client.sh: no PostgreSQL server or driver; the PostgreSQL deployment skipped"
  exit 0
fi
step "PostgreSQL: the logins of the installed grants.sql"
pg_env="$("$src/scripts/pg-test-server.sh" start)" || fail "no PostgreSQL test server"
eval "$pg_env"
pg_dir=$TOLVEX_TEST_PG_DIR
owner=(psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$TOLVEX_TEST_PG_HOST" -p "$TOLVEX_TEST_PG_PORT"
       -U "$TOLVEX_TEST_PG_USER" -d "$TOLVEX_TEST_PG_DB")
app_pw="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
prov_pw="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
psql -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -p "$TOLVEX_TEST_PG_PORT" -U postgres -d postgres \
  -c "CREATE ROLE tolvex_app LOGIN PASSWORD '$app_pw'" \
  -c "CREATE ROLE tolvex_prov LOGIN PASSWORD '$prov_pw'" >/dev/null
grants="$prefix/share/tolvex/db/postgresql/grants.sql"
[ -f "$grants" ] || fail "no $grants installed"
PGPASSWORD=$TOLVEX_TEST_PG_PASSWORD "${owner[@]}" -v app=tolvex_app -v prov=tolvex_prov \
  -f "$grants" >/dev/null || fail "grants.sql failed"
# Without the logins named it stops at once.
if PGPASSWORD=$TOLVEX_TEST_PG_PASSWORD "${owner[@]}" -f "$grants" >/dev/null 2>&1; then
  fail "grants.sql ran without -v app and -v prov"
fi

example="$prefix/share/doc/tolvex/examples/tolvex-postgresql.ini"
[ -f "$example" ] || fail "no $example installed"
"$prefix/bin/tolvex_passwd" --new-key "$work/pg.key" >/dev/null
# pg_ini LOGIN PASSWORD DIR: the example with this run's values, in DIR.
pg_ini() {
  local enc
  enc="$(printf '%s\n' "$2" | "$prefix/bin/tolvex_passwd" --key-file "$work/pg.key")"
  mkdir -p "$3"
  sed -e "s|^Directorio=.*|Directorio=$3|" -e "s|^HSMHost=.*|HSMHost=127.0.0.1|" \
      -e "s|^HSMPort=.*|HSMPort=$port|" \
      -e "s|^DBServer=.*|DBServer=$TOLVEX_TEST_PG_HOST:$TOLVEX_TEST_PG_PORT|" \
      -e "s|^DBName=.*|DBName=$TOLVEX_TEST_PG_DB|" -e "s|^DBUser=.*|DBUser=$1|" \
      -e "s|^DBPassword=.*|DBPassword=$enc|" -e "s|^DBPasswordKeyFile=.*|DBPasswordKeyFile=$work/pg.key|" \
      -e "s|^DBDriver=.*|DBDriver=$pg_driver|" "$example" >"$3/tolvex.ini"
}
pg_ini tolvex_prov "$prov_pw" "$work/pgprov"
pg_ini tolvex_app "$app_pw" "$work/pgapp"
ctl() { env -u LD_LIBRARY_PATH "$prefix/bin/tolvexctl" --ini "$1/tolvex.ini" "${@:2}"; }

step "PostgreSQL: the provisioning login provisions"
ctl "$work/pgprov" provision --institution PGBANK --dek PGDEK --hsm-index 6 \
  --auth-file "$work/auth.txt" >"$work/pgprov.log" 2>&1 \
  || { cat "$work/pgprov.log" >&2; fail "provision with the provisioning login failed"; }

step "PostgreSQL: the application login signs and records an index"
(cd "$work/pgapp" && "$work/client_pc" sign PGBANK) || fail "sign with the application login"
ctl "$work/pgapp" load-key --institution PGBANK --hsm-index 7 >"$work/pgload.log" 2>&1 \
  || { cat "$work/pgload.log" >&2; fail "load-key with the application login failed"; }
[ "$(PGPASSWORD=$TOLVEX_TEST_PG_PASSWORD "${owner[@]}" \
     -c "SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION='PGBANK' AND PKI_NUMERO_CLAVE=2")" = 7 ] \
  || fail "the application login's index was not recorded"
[ "$(PGPASSWORD=$TOLVEX_TEST_PG_PASSWORD "${owner[@]}" \
     -c "SELECT COUNT(*) > 0 FROM TP_LOG WHERE LOG_USUARIO='tolvex_app'")" = t ] \
  || fail "no audit row of the application login"

step "PostgreSQL: the application login writes no key, DEK or audit change"
app=(psql -X -q -v ON_ERROR_STOP=1 -h "$TOLVEX_TEST_PG_HOST" -p "$TOLVEX_TEST_PG_PORT"
     -U tolvex_app -d "$TOLVEX_TEST_PG_DB")
for sql in "INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES ('X', 1, 'P', 2, '00')" \
           "UPDATE TP_PKI SET PKI_CLAVE='00'" \
           "UPDATE TP_DEK SET DEK_ESTADO='I'" \
           "DELETE FROM TP_LOG" \
           "UPDATE TP_LOG SET LOG_DESCRIPCION=''"; do
  if out="$(PGPASSWORD=$app_pw "${app[@]}" -c "$sql" 2>&1)"; then
    fail "the application login may run: $sql"
  fi
  case "$out" in *"permission denied"*) ;; *) fail "$sql: $out" ;; esac
done
echo "installed package: PostgreSQL deployment with the two logins passed"
