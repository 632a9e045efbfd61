#!/usr/bin/env bash
# End to end with a real browser: headless Chromium, driven by playwright-core, opens a
# page that talks to the gateway over its WebSocket (hello, ready, ARP and ICMP echo built
# in JavaScript, a refused wrong token). Runs in a fresh network namespace with only
# loopback; playwright-core is installed from the npm lock file into the build tree first.
#
# Usage: browser_e2e.sh --gateway BIN --work DIR --node-dir DIR   (a BIN named *.exe runs under Wine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly RUN_BUDGET=180  # seconds inside the namespace

inner=false
gateway="" work="" node_dir=""
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --work) work=$2 && shift ;;
    --node-dir) node_dir=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $work && -n $node_dir ]] ||
    e2e_fail "usage: browser_e2e.sh --gateway BIN --work DIR --node-dir DIR"

if ! $inner; then
    e2e_require_namespaces
    e2e_require_program chromium chromium
    e2e_require_program node nodejs
    e2e_require_program npm npm
    [[ -x $gateway ]] || e2e_fail "gateway binary $gateway not built"
    # playwright-core exactly as locked; installed again only when the lock file changes.
    mkdir -p "$node_dir"
    if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" ||
        [[ ! -d $node_dir/node_modules/playwright-core ]]; then
        cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
        (cd "$node_dir" && npm ci --no-audit --no-fund --ignore-scripts) ||
            e2e_fail "npm ci of playwright-core failed in $node_dir"
    fi
    rm -rf "$work"
    mkdir -p "$work"
    if e2e_is_wine "$gateway"; then
        e2e_wine_prefix "$gateway" "$work"
    fi
    e2e_run_inner "$RUN_BUDGET" "$work/driver.log $work/gateway.err" \
        --gateway "$gateway" --work "$work" --node-dir "$node_dir"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work" "$gateway"
e2e_start_gateway "$gateway" "$work"
gateway_pid=${E2E_PIDS[-1]}

status=0
HOME="$work" NODE_PATH="$node_dir/node_modules" timeout 120 node "$here/browser/driver.mjs" \
    --gateway "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" --token "$E2E_TOKEN" \
    --profile "$work/profile" >"$work/driver.log" 2>&1 || status=$?
grep -E '^(BROWSER-RESULT|driver:|page error)' "$work/driver.log" || true

e2e_require_gateway "$gateway_pid" "$work/gateway.err"
if ((status != 0)); then
    e2e_dump "$work/driver.log" "$work/gateway.out" "$work/gateway.err"
    e2e_fail "the browser checks did not all pass (driver status $status)"
fi
echo "PASSED: Chromium completed every check against the gateway"
