#!/usr/bin/env bash
# Installs what is missing, builds the optimised gateway and veskar-qemu-link (both in
# build/gateway/) and starts the gateway; arguments are passed on to the gateway (for
# example --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake --preset gateway >/dev/null
cmake --build --preset gateway -j"$(nproc)"
exec build/gateway/veskar-gateway "$@"
