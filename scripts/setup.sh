#!/usr/bin/env bash
# Installs every Debian package Sundrel needs to build, test and run on Debian 12.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format ccache
  # libraries
  libsqlite3-dev libsystemd-dev libsodium-dev nlohmann-json3-dev libexpat1-dev
  # MD5 of an IPv6 upstream's address for the own server's reference ID
  nettle-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk
  # the History page's chart (its CMake package needs Qt's OpenGL one)
  qt6-charts-dev libqt6opengl6-dev
  # the window programs try the X display before Qt opens it
  libxcb1-dev
  libgtest-dev libgmock-dev
  # command-line tools used by tests, benchmarks and the demo
  sqlite3 sudo util-linux procps iproute2 systemd
  # the certificate of the local HTTPS server in the update tests
  openssl
  # real peers used in tests and benchmarks
  chrony dante-server ntpsec-ntpdig
  # a chosen local clock for chronyd, which reads the system clock (LD_PRELOAD)
  faketime
  # the firewall the exception tests drive in a private network namespace (never enabled here)
  ufw
  # workbook reader library, and the spreadsheet programs the xls tests compare against
  libfreexl-dev python3-xlrd python3-xlwt libreoffice-calc-nogui
  # the seccomp filter of the workbook reader's child
  libseccomp-dev
  # GNU time, which the workbook benchmark measures the reader program's own memory with
  time
  # libFuzzer for the workbook reader's fuzz target
  clang libclang-rt-14-dev
  # the Debian package: its checker, and the tools its tests install it with
  lintian dpkg-dev fakeroot file
  # desktop-file-validate, which the autostart and desktop-entry tests check entries with
  desktop-file-utils
  # a real X display for the start-up benchmark of the configuration window
  xvfb
  # the system tier: a Debian 12 root built with debootstrap, booted with systemd-nspawn
  debootstrap systemd-container
)

# scripts/test.sh runs this once and tells the scripts it calls.
if [ "${SDR_SETUP_DONE:-}" = 1 ]; then exit 0; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "setup: installing ${missing[*]}"
# chrony and dante-server ship daemons; a package install must never start them
# (chronyd would try to discipline this machine's clock). policy-rc.d forbids it.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
