#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent: when everything is present it says nothing and touches nothing; else it
# names what is missing and prints a line per package as apt-get unpacks and sets it up.
#   setup-deps.sh          the Linux build, its tests and the demo
#   setup-deps.sh --wine   the Windows build (win32 preset) and Wine to run it: the
#                          32-bit mingw-w64 compiler, and the 32-bit Wine (with the i386
#                          architecture); where the kernel runs no 32-bit programs
#                          (scripts/wine-arch.sh), the 64-bit compiler and Wine instead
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

WINE_PACKAGES=(g++-mingw-w64-i686 wine)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

if [ "${1:-}" = --wine ]; then
  PACKAGES=("${WINE_PACKAGES[@]}")
  arch=$(bash "$(dirname "$0")/wine-arch.sh")
  if [ "$arch" = win32 ]; then
    PACKAGES+=(wine32:i386)
    # wine32 is an i386 package; adding the architecture changes nothing once it is there.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "setup-deps: adding the i386 architecture"
      $SUDO dpkg --add-architecture i386
    fi
  else
    PACKAGES+=(wine64 g++-mingw-w64-x86-64)
  fi
elif [ $# -ne 0 ]; then
  echo "usage: setup-deps.sh [--wine]" >&2
  exit 2
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup-deps: ${#missing[@]} of ${#PACKAGES[@]} packages missing: ${missing[*]}"
echo "setup-deps: apt-get installs them with what they depend on; this can take minutes"
echo "setup-deps: updating the package lists..."
$SUDO apt-get update -qq >/dev/null
# One line per package unpacked and set up, in place of apt-get's full output.
echo "setup-deps: installing..."
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" |
  sed -n -u -e 's/^Unpacking \([^ ]*\) .*/setup-deps:   unpacking \1/p' \
    -e 's/^Setting up \([^ ]*\) .*/setup-deps:   set up \1/p'
echo "setup-deps: installed ${missing[*]}"
