#!/usr/bin/env bash
# Installs what is missing, builds the release gateway and starts it; arguments are passed
# on to the gateway (for example --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake --preset release -DVESKAR_TESTS=OFF -DVESKAR_BENCH=OFF >/dev/null
cmake --build --preset release -j"$(nproc)" --target veskar_gateway
exec build/release/veskar-gateway "$@"
