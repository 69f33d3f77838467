#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libicu-dev
  clang clang-format libclang-rt-14-dev
  tzdata
  libcurl4-openssl-dev python3-aiosmtpd openssl
  qt6-base-dev qt6-qpa-plugins xvfb xauth fonts-dejavu-core
  unixodbc-dev odbcinst libsqliteodbc odbc-postgresql postgresql libpq-dev
)

# The ODBC drivers of SQL Execution, registered with the driver manager as
# any ODBC program finds them; the PostgreSQL servers of the tests run as an
# unprivileged account, since the server refuses to run as root.
odbc_drivers=(
  "SQLite3 /usr/share/sqliteodbc/unixodbc.ini"
  "PostgreSQL ANSI /usr/share/psqlodbc/odbcinst.ini.template"
  "PostgreSQL Unicode /usr/share/psqlodbc/odbcinst.ini.template"
)
db_test_user=tqdbtest

configure() {
  local entry name template
  for entry in "${odbc_drivers[@]}"; do
    name=${entry% *}
    template=${entry##* }
    odbcinst -q -d -n "$name" >/dev/null 2>&1 || odbcinst -i -d -f "$template" >/dev/null
  done
  id -u "$db_test_user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$db_test_user"
}

configured() {
  local entry
  for entry in "${odbc_drivers[@]}"; do
    odbcinst -q -d -n "${entry% *}" >/dev/null 2>&1 || return 1
  done
  [ "$(id -u)" -ne 0 ] || id -u "$db_test_user" >/dev/null 2>&1
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && configured; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages or ODBC drivers (run as root to install): ${missing[*]}" >&2
  exit 1
fi
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
configure
