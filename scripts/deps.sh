#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config file
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl nettle-dev
  unixodbc unixodbc-dev odbc-postgresql libsqliteodbc sqlite3
  dpkg-dev systemd lintian  # dpkg-shlibdeps for cpack; systemd-analyze checks the simulator unit; lintian the packages
  postgresql postgresql-client
  g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 googletest
  clang libclang-rt-14-dev
  clang-format  # clang-format-14 and clang-format-diff-14: scripts/check-format.sh
  # The PKCS #11 module: the standard's header, and the clients its tests run.
  libp11-kit-dev p11-kit opensc libengine-pkcs11-openssl gnutls-bin openjdk-17-jdk-headless
)
# The Windows stage under Wine: a 32-bit Wine and the i386 ODBC driver
# manager and SQLite driver that Wine's odbc32 hands connections to
# (installed without their recommendations: fonts and desktop parts).
wine_pkgs=(wine wine32 libodbc2:i386 libodbcinst2:i386 libsqliteodbc:i386)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
missing_wine=()
for p in "${wine_pkgs[@]}"; do installed "$p" || missing_wine+=("$p"); done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_wine[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missing_wine[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing_wine[@]}"
fi
