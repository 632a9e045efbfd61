#!/usr/bin/env bash
# Prepares the tests of the browser client in the build tree: the Node.js packages of
# web/package-lock.json (ws for the Node tests, playwright-core for Chromium) and the demo
# guest with v86 (clients/web/demo/build-guest.sh). Both are kept between runs and redone
# only when their inputs change.
#
# Usage: web_setup.sh --node-dir DIR [--demo-build DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

node_dir="" demo_build=""
while (($#)); do
    case $1 in
    --node-dir) node_dir=$2 && shift ;;
    --demo-build) demo_build=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $node_dir ]] || e2e_fail "usage: web_setup.sh --node-dir DIR [--demo-build DIR]"
e2e_require_program node nodejs
e2e_require_program npm npm

mkdir -p "$node_dir"
if ! cmp -s "$here/web/package-lock.json" "$node_dir/package-lock.json" ||
    [[ ! -d $node_dir/node_modules/ws || ! -d $node_dir/node_modules/playwright-core ]]; then
    cp "$here/web/package.json" "$here/web/package-lock.json" "$node_dir/"
    (cd "$node_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) ||
        e2e_fail "npm ci failed in $node_dir"
fi
echo "web-setup: node packages in $node_dir"

if [[ -n $demo_build ]]; then
    start=$SECONDS
    "$here/../../clients/web/demo/build-guest.sh" "$demo_build" || e2e_fail "could not build the demo guest"
    echo "web-setup: demo guest in $demo_build ($((SECONDS - start)) s)"
fi
