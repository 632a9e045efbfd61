#!/usr/bin/env bash
# End to end with the browser client: headless Chromium opens the demo page
# (clients/web/demo), which boots a Linux guest in v86 and connects its network card to the
# gateway through clients/web/bridge.js. The guest takes its lease, pings the gateway,
# resolves the test name through it and downloads 1 MiB from the test host, and its
# SHA-256 must match. The gateway runs with its default policy (no --allow-private): the
# test host is a public-looking address on lo in a fresh network namespace, named in that
# namespace's hosts file. A screenshot of the page is kept in the work folder.
#
# Usage: web_guest_e2e.sh --gateway BIN --nic ne2k|virtio --demo-build DIR --node-dir DIR --work DIR
# DIR of --demo-build and --node-dir are prepared by web_setup.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly RUN_BUDGET=360  # seconds inside the namespace
readonly UPLOAD_PORT=9000

inner=false
gateway="" nic="" demo_build="" node_dir="" work=""
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --nic) nic=$2 && shift ;;
    --demo-build) demo_build=$2 && shift ;;
    --node-dir) node_dir=$2 && shift ;;
    --work) work=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $nic && -n $demo_build && -n $node_dir && -n $work ]] ||
    e2e_fail "usage: web_guest_e2e.sh --gateway BIN --nic ne2k|virtio --demo-build DIR --node-dir DIR --work DIR"

if ! $inner; then
    e2e_require_namespaces
    e2e_require_program chromium chromium
    e2e_require_program node nodejs
    [[ -x $gateway ]] || e2e_fail "gateway binary $gateway not built"
    [[ -f $demo_build/guest/bzImage && -f $demo_build/v86/libv86.mjs ]] ||
        e2e_fail "the demo guest is not built in $demo_build (test web_setup)"
    [[ -d $node_dir/node_modules/playwright-core ]] || e2e_fail "playwright-core missing in $node_dir (test web_setup)"
    rm -rf "$work"
    mkdir -p "$work"
    e2e_run_inner "$RUN_BUDGET" "$work/driver.log $work/gateway.err" \
        --gateway "$gateway" --nic "$nic" --demo-build "$demo_build" --node-dir "$node_dir" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
trap e2e_stop_all EXIT
e2e_setup_namespace "$work"

mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
e2e_start_host_servers "$work" "$UPLOAD_PORT" "udp.$E2E_NAME" 203.0.113.7

e2e_start_gateway "$gateway" "$work"
gateway_pid=${E2E_PIDS[-1]}

e2e_log "Chromium boots the demo guest in v86 with the $nic card"
status=0
HOME="$work" NODE_PATH="$node_dir/node_modules" timeout 320 node "$here/web/driver.mjs" \
    --gateway "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" --token "$E2E_TOKEN" --nic "$nic" \
    --url "http://$E2E_NAME/big.bin" --sha256 "$big_sha" \
    --site "$here/../../clients/web" --build "$demo_build" \
    --profile "$work/profile" --screenshot "$work/page.png" >"$work/driver.log" 2>&1 || status=$?
grep -E '^(WEB-RESULT|WEB-TIMING|driver:|page error)' "$work/driver.log" || true
e2e_log "screenshot: $work/page.png"

if ! kill -0 "$gateway_pid" 2>/dev/null; then
    e2e_dump "$work/gateway.err"
    e2e_fail "the gateway process ended during the run"
fi
if grep -Eq 'AddressSanitizer|runtime error:|LeakSanitizer' "$work/gateway.err"; then
    e2e_dump "$work/gateway.err"
    e2e_fail "the gateway reported a sanitizer error"
fi
if ((status != 0)); then
    e2e_dump "$work/driver.log" "$work/gateway.out" "$work/gateway.err" "$work/servers.log"
    e2e_fail "the guest in Chromium did not pass every check (driver status $status)"
fi
echo "PASSED: the v86 guest ($nic) in Chromium completed every check through the gateway"
