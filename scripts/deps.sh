#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config file
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl nettle-dev
  unixodbc unixodbc-dev odbc-postgresql libsqliteodbc sqlite3
  postgresql postgresql-client
  g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686
  clang libclang-rt-14-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
