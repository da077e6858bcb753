#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent: when everything is present it says nothing and touches nothing; else it
# names what is missing and prints a line per package as apt-get unpacks and sets it up.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev
  dmidecode systemd
  snmpd snmp snmptrapd libsnmp-dev smitools
  libmicrohttpd-dev prometheus prometheus-alertmanager
  redfishtool python3-sushy
  chromium libpng-dev
  groff-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup-deps: ${#missing[@]} of ${#PACKAGES[@]} packages missing: ${missing[*]}"
echo "setup-deps: apt-get installs them with what they depend on; this can take minutes"
export DEBIAN_FRONTEND=noninteractive
echo "setup-deps: updating the package lists..."
$SUDO apt-get update -qq >/dev/null
# One line per package unpacked and set up, in place of apt-get's full output.
echo "setup-deps: installing..."
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" |
  sed -n -u -e 's/^Unpacking \([^ ]*\) .*/setup-deps:   unpacking \1/p' \
    -e 's/^Setting up \([^ ]*\) .*/setup-deps:   set up \1/p'
echo "setup-deps: installed ${missing[*]}"
