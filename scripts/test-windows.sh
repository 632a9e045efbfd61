#!/usr/bin/env bash
# Cross-builds the 64-bit Windows gateway and its tests with mingw-w64 and runs every test
# under Wine: installs what is missing, builds the windows preset, prepares a Wine prefix
# in the build tree, keeps one wineserver running for the whole test run and stops it at
# the end, whatever the outcome. The .exe lands in build/windows/. The end-to-end tests
# (label e2e: a QEMU guest and Chromium against the .exe) run as root, like the Linux ones.
# Usage: scripts/test-windows.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-4}

scripts/setup.sh test
scripts/setup.sh windows

# One end-to-end test with a QEMU guest runs veskar-qemu-link.exe against the Linux gateway,
# so that only the link runs under Wine.
cmake --preset gateway >/dev/null
cmake --build --preset gateway -j"$jobs"
cmake --preset windows -DVESKAR_E2E_GATEWAY="$root/build/gateway/veskar-gateway"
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
