#!/usr/bin/env bash
# Installs what is missing, checks the source format, builds every configuration once and
# runs every test:
#   1. the debug build (AddressSanitizer and UndefinedBehaviorSanitizer): clang-tidy over the
#      product sources (scripts/tidy.sh); unit, process-level and end-to-end tests; then
#      every libFuzzer target for 60 s (scripts/fuzz.sh: clang, both sanitizers); then the
#      concurrency tests under ThreadSanitizer;
#   2. the release build: a short smoke run of every benchmark and of the load tool;
#   3. the 64-bit Windows build, cross-compiled, with the unit, process-level and end-to-end
#      tests under Wine;
#   4. the release archives (scripts/package.sh), built twice and compared byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

echo "== source format"
scripts/check-format.sh

echo "== debug build and tests"
cmake --preset debug
cmake --build --preset debug -j"$jobs"
echo "== clang-tidy"
JOBS=$jobs scripts/tidy.sh
ctest --preset debug -j"$jobs"

echo "== fuzzing"
BUILD_JOBS=$jobs scripts/fuzz.sh 60

echo "== thread sanitizer"
JOBS=$jobs scripts/test-tsan.sh

echo "== release build and benchmark smoke run"
cmake --preset release
cmake --build --preset release -j"$jobs"
if [[ -x scripts/bench-smoke.sh ]]; then
  scripts/bench-smoke.sh build/release
fi

echo "== windows build and tests under Wine"
JOBS=$jobs scripts/test-windows.sh

echo "== release archives, built twice and compared"
JOBS=$jobs scripts/package.sh --check

echo "== release archives end to end, unpacked as a user would"
scripts/test-kit.sh
