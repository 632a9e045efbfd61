#!/usr/bin/env bash
# The release archives end to end, as a user unpacks them (tests/e2e/kit_e2e.sh, as root):
# the zip's start-demo.cmd with the .exe under Wine, the tarball's start-demo.sh, each with
# the demo guest put beside the page, and the tarball once more with the guest chosen on the
# page. Takes the archives from dist/ (scripts/package.sh), the Node.js packages and the
# demo guest from the debug build tree (prepared again here if missing) and the Wine prefix
# that scripts/test-windows.sh leaves in build/windows/. Screenshots: build/kit/*/page.png.
# Usage: scripts/test-kit.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
node_dir=$root/build/debug/tests/e2e/web-node
demo_build=$root/build/debug/tests/e2e/web-demo
tests/e2e/web_setup.sh --node-dir "$node_dir" --demo-build "$demo_build" >/dev/null

zip=$(ls dist/veskar-gateway-*-windows-x64.zip)
tarball=$(ls dist/veskar-gateway-*-linux-x64.tar.gz)
run() {
  local name=$1
  shift
  echo "== $name"
  tests/e2e/kit_e2e.sh --demo-build "$demo_build" --node-dir "$node_dir" \
    --work "$root/build/kit/$name" "$@"
}
run zip --archive "$zip" --wine-prefix "$root/build/windows/wineprefix"
run tarball --archive "$tarball"
run tarball-chosen-guest --archive "$tarball" --choose
