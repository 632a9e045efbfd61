#!/usr/bin/env bash
# End to end into a browser guest: the gateway allows one forwarded host port, headless
# Chromium opens the demo page with forward=80, which boots the demo guest in v86 and asks
# for the guest's port 80; a second tab opens the address that the page shows and gets the
# guest's own web page, and a third tab, finding the port taken, shows why it has none
# (web/forward_driver.mjs). Nothing else runs: the guest makes no connection of its own.
#
# Usage: web_forward_e2e.sh --gateway BIN --nic ne2k|virtio --demo-build DIR --node-dir DIR --work DIR
# DIR of --demo-build and --node-dir are prepared by web_setup.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly RUN_BUDGET=240
readonly FORWARD_PORT=8180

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
    e2e_fail "usage: web_forward_e2e.sh --gateway BIN --nic ne2k|virtio --demo-build DIR --node-dir DIR --work DIR"

if ! $inner; then
    e2e_demo_prepare "$gateway" "$demo_build" "$node_dir" "$work"
    e2e_run_inner "$RUN_BUDGET" "$work/driver.log $work/gateway.err" \
        --gateway "$gateway" --nic "$nic" --demo-build "$demo_build" --node-dir "$node_dir" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work"
e2e_start_gateway "$gateway" "$work" --forward-ports "$FORWARD_PORT"
gateway_pid=${E2E_PIDS[-1]}

e2e_log "Chromium boots the demo guest ($nic) with forward=80; a second tab opens the forwarded port"
status=0
HOME="$work" NODE_PATH="$node_dir/node_modules" timeout $((RUN_BUDGET - 30)) node "$here/web/forward_driver.mjs" \
    --gateway "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" --token "$E2E_TOKEN" --nic "$nic" \
    --site "$here/../../clients/web" --build "$demo_build" \
    --profile "$work/profile" --screenshot "$work/page.png" >"$work/driver.log" 2>&1 || status=$?
grep -E '^(WEB-RESULT|WEB-TIMING|driver:|page error)' "$work/driver.log" || true
e2e_log "screenshot: $work/page.png"

failures=()
((status == 0)) || failures+=("the forward through the demo page did not pass every check")
e2e_check_gateway "$gateway_pid" "$work/gateway.err"
e2e_finish "$work/driver.log" "$work/gateway.out" "$work/gateway.err"
echo "PASSED: a second Chromium tab got the $nic guest's page through the port that the demo page forwarded"
