#!/usr/bin/env bash
# Cross-builds the 64-bit Windows gateway and its tests with mingw-w64 and runs every test
# under Wine: installs what is missing, builds the windows preset, prepares a Wine prefix
# in the build tree, keeps one wineserver running for the whole test run and stops it at
# the end, whatever the outcome. The .exe lands in build/windows/. The end-to-end tests
# (label e2e: a QEMU guest and Chromium against the .exe) run as root, like the Linux ones.
# Usage: scripts/test-windows.sh [extra ctest arguments]
#   LINUX_GATEWAY  an optimised Linux veskar-gateway to use instead of building the gateway preset
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-4}

scripts/setup.sh test
scripts/setup.sh windows

# One end-to-end test with a QEMU guest runs veskar-qemu-link.exe against the Linux gateway,
# so that only the link runs under Wine: the optimised one that LINUX_GATEWAY names (the
# release build's, which scripts/test.sh has just made: the same objects as the gateway
# preset's), or else the gateway preset's, built here.
linux_gateway=${LINUX_GATEWAY:-}
if [[ -z $linux_gateway ]]; then
  cmake --preset gateway >/dev/null
  cmake --build --preset gateway -j"$jobs"
  linux_gateway=$root/build/gateway/veskar-gateway
fi
[[ -x $linux_gateway ]] || { echo "test-windows: no Linux gateway at $linux_gateway" >&2; exit 1; }
cmake --preset windows -DVESKAR_E2E_GATEWAY="$(realpath "$linux_gateway")"
cmake --build --preset windows -j"$jobs"

# The same prefix that the toolchain's test emulator uses. No Mono or Gecko: the gateway
# needs neither, and their installers would ask on a display.
export WINEPREFIX=$root/build/windows/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
log=$root/build/windows/wine.log

stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

# One persistent server, and the prefix's own services started now with their output to a
# log: a service started later by a test would inherit that test's output pipes and keep
# ctest waiting for them to close.
stop_wine  # a server left over from an interrupted run would refuse the new one
wineserver -p
echo "Preparing the Wine prefix (the first time takes a while)..."
# Without address randomisation, like the tests (cmake/mingw-w64.cmake): the prefix's
# services are Wine processes started from here.
setarch -R wine wineboot -i >"$log" 2>&1 </dev/null

ctest --preset windows -j"$jobs" "$@"
