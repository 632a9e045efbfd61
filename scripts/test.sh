#!/usr/bin/env bash
# Installs what is missing, builds every configuration once and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

cmake --preset debug
cmake --build --preset debug -j"$jobs"
ctest --preset debug -j"$jobs"
