#!/usr/bin/env bash
# The demo from the source tree: builds the gateway (gateway preset) and the demo guest
# (clients/web/demo/build-guest.sh, into clients/web/demo/build/) when they are missing,
# then starts the gateway serving clients/web and opens the default browser on the demo
# page, which boots the guest and connects it. Extra arguments go to the gateway.
# Usage: scripts/demo.sh [gateway options]
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -x build/gateway/veskar-gateway ]]; then
  scripts/setup.sh build
  cmake --preset gateway >/dev/null
  cmake --build --preset gateway -j"$(nproc)"
fi
if [[ ! -f clients/web/demo/build/guest/bzImage ]]; then
  scripts/setup.sh demo
  clients/web/demo/build-guest.sh
fi
exec build/gateway/veskar-gateway --web clients/web --open "$@"
