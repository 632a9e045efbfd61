#!/usr/bin/env bash
# End to end as a web site would run the gateway: nginx terminates TLS with a certificate of
# a test authority made here and balances the WebSocket connections over two gateways that
# share one token secret. Headless Chromium, trusting that authority like any other, loads
# the demo page over https from nginx, and the page connects its v86 guest over wss through
# nginx with a token issued by `veskar-gateway token`. The guest takes its lease, pings,
# resolves and downloads 1 MiB intact. Then the gateway that carries the session is killed:
# the page must connect again through nginx to the other one and the guest pass the same
# checks; the time from the kill to the page's new connection and to the end of the guest's
# next ping check are printed as figures (WEB-TIMING failover-reconnect, failover-online).
#
# Usage: nginx_e2e.sh --gateway BIN --demo-build DIR --node-dir DIR --work DIR
# DIR of --demo-build and --node-dir are prepared by web_setup.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/nginx_lib.sh"

readonly RUN_BUDGET=420  # seconds inside the namespace
readonly UPLOAD_PORT=9000
readonly SITE_NAME=gateway.test
readonly SITE_PORT=8443
readonly GATEWAY_PORTS=(8771 8772)
readonly TOKEN_ID=e2e-visitor

inner=false
gateway="" demo_build="" node_dir="" work=""
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --demo-build) demo_build=$2 && shift ;;
    --node-dir) node_dir=$2 && shift ;;
    --work) work=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $demo_build && -n $node_dir && -n $work ]] ||
    e2e_fail "usage: nginx_e2e.sh --gateway BIN --demo-build DIR --node-dir DIR --work DIR"

if ! $inner; then
    e2e_demo_prepare "$gateway" "$demo_build" "$node_dir" "$work"
    e2e_require_nginx
    e2e_require_program certutil libnss3-tools
    e2e_require_program openssl openssl
    e2e_require_program curl curl
    e2e_run_inner "$RUN_BUDGET" "$work/driver.log $work/gateway-*.err $work/nginx/error.log" \
        --gateway "$gateway" --demo-build "$demo_build" --node-dir "$node_dir" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work"
echo "127.0.0.1 $SITE_NAME" >>"$work/hosts"

mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
e2e_start_host_servers "$work" "$UPLOAD_PORT" "udp.$E2E_NAME" 203.0.113.7

e2e_make_ca "$work" "$SITE_NAME"
openssl rand -hex 32 >"$work/token-secret"
gateway_pids=()
upstreams=()
for i in 0 1; do
    e2e_start_gateway_at "$gateway" "$work" "gateway-$i" "${GATEWAY_PORTS[$i]}" \
        --token-secret "$work/token-secret" --trust-proxy 127.0.0.1/32 --healthz \
        --allowed-origin "https://$SITE_NAME:$SITE_PORT"
    gateway_pids+=("$E2E_GATEWAY_PID")
    upstreams+=("127.0.0.1:${GATEWAY_PORTS[$i]}")
done
e2e_start_nginx_site "$work" "$SITE_NAME" "$SITE_PORT" "$here/../../clients/web" "$demo_build" "${upstreams[@]}"
e2e_trust_ca "$work" "$E2E_CA_ROOT"
health=$(curl -sS --cacert "$E2E_CA_ROOT" "https://$SITE_NAME:$SITE_PORT/healthz") || true
[[ $health == ok ]] || e2e_fail "GET /healthz through nginx answered \"$health\", not ok"

token=$("$gateway" token --secret "$work/token-secret" --ttl 900 --id "$TOKEN_ID") ||
    e2e_fail "veskar-gateway token did not issue a token"
site="https://$SITE_NAME:$SITE_PORT"
page="$site/demo/#url=wss://$SITE_NAME:$SITE_PORT/bridge&token=$token&nic=ne2k"

e2e_log "Chromium loads $site/demo/ and boots the demo guest"
HOME="$work" NODE_PATH="$node_dir/node_modules" timeout 380 node "$here/web/driver.mjs" \
    --page "$page" --url "http://$E2E_NAME/big.bin" --sha256 "$big_sha" \
    --failover "$work/killed" --profile "$work/profile" --screenshot "$work/page.png" \
    >"$work/driver.log" 2>&1 &
driver=$!

# The session began on one of the two gateways: that one is killed, without warning.
victim=""
for ((wait = 0; wait < 3000; wait++)); do
    if grep -q '^WEB-FAILOVER ready' "$work/driver.log"; then
        for i in 0 1; do
            if grep -Eq "session $TOKEN_ID (from [^ ]+ )?began" "$work/gateway-$i.err"; then
                victim=$i
            fi
        done
        break
    fi
    kill -0 "$driver" 2>/dev/null || break
    sleep 0.1
done
if [[ -n $victim ]]; then
    kill -KILL "${gateway_pids[$victim]}"
    date +%s%3N >"$work/killed"
    e2e_log "killed gateway-$victim, which carried the session"
else
    kill "$driver" 2>/dev/null || true
fi
status=0
wait "$driver" || status=$?
grep -E '^(WEB-RESULT|WEB-TIMING|driver:|page error)' "$work/driver.log" || true
e2e_log "screenshot: $work/page.png"

[[ -n $victim ]] || {
    e2e_dump "$work/driver.log" "$work/gateway-0.err" "$work/gateway-1.err" "$work/nginx/error.log"
    e2e_fail "the page's session reached no gateway, or the driver ended before the failover"
}
survivor=$((1 - victim))
if ! kill -0 "${gateway_pids[$survivor]}" 2>/dev/null; then
    e2e_dump "$work/gateway-$survivor.err"
    e2e_fail "gateway-$survivor ended during the run"
fi
grep -Eq "session $TOKEN_ID (from [^ ]+ )?began" "$work/gateway-$survivor.err" ||
    e2e_fail "the page's new session did not reach gateway-$survivor"
if grep -Eq 'AddressSanitizer|runtime error:|LeakSanitizer' "$work"/gateway-*.err; then
    e2e_dump "$work"/gateway-*.err
    e2e_fail "a gateway reported a sanitizer error"
fi
if ((status != 0)); then
    e2e_dump "$work/driver.log" "$work/gateway-0.err" "$work/gateway-1.err" "$work/nginx/error.log"
    e2e_fail "the page and its guest did not pass every check (driver status $status)"
fi
echo "PASSED: the demo page over https through nginx, its guest over wss on two gateways, online again after one was killed"
