#!/usr/bin/env bash
# End to end with a real Linux guest behind a real reverse proxy: QEMU boots the test guest
# (guest/init, lasting mode), whose card veskar-qemu-link connects to the gateway through
# nginx, which keeps its default 60 s idle time. The link asks for lasting sessions, as it
# does by default, and the gateway runs with its default limits. The guest's connect() to a
# closed port and to a refused private address must fail with "connection refused" in under
# a second; 64 connections at once must all succeed; one connection and the whole guest then
# stay quiet for three minutes and more (QUIET_SECONDS), after which that connection carries
# data both ways and a download arrives intact, over the same link (the link must not have
# dialled again). The long wait runs once, for the idle connection and the quiet link at
# the same time.
#
# Usage: qemu_lasting_e2e.sh --gateway BIN --link BIN --work DIR   (a BIN named *.exe runs under Wine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/nginx_lib.sh"

readonly LINK_PORT=8767
readonly PROXY_PORT=8780
readonly UPLOAD_PORT=9000
readonly CLOSED_PORT=9
readonly PRIVATE_TARGET=192.168.1.1
readonly QUIET_SECONDS=185  # past nginx's 60 s three times over, and past 150 s
readonly PARALLEL=64
readonly RUN_BUDGET=560
readonly GUEST_BUDGET=460
readonly CHECKS=(lease refused-closed refused-private parallel idle download-after)

inner=false
gateway="" link="" work=""
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --link) link=$2 && shift ;;
    --work) work=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $link && -n $work ]] || e2e_fail "usage: qemu_lasting_e2e.sh --gateway BIN --link BIN --work DIR"

if ! $inner; then
    e2e_qemu_prepare "$gateway" "$link" "$work"
    e2e_require_nginx
    e2e_run_inner "$RUN_BUDGET" "$work/console.log $work/link.log $work/gateway.err $work/nginx/error.log" \
        --gateway "$gateway" --link "$link" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work" "$gateway" "$link"

mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
for i in $(seq "$PARALLEL"); do
    head -c $((RANDOM % 4000 + 100)) /dev/urandom >"$work/www/small-$i.bin"
done
small_sha=$(for i in $(seq "$PARALLEL"); do cat "$work/www/small-$i.bin"; done | sha256sum | cut -d' ' -f1)

e2e_start_host_servers "$work" "$UPLOAD_PORT" udp.e2e.test 203.0.113.7
e2e_start_gateway "$gateway" "$work"
gateway_pid=${E2E_PIDS[-1]}
e2e_start_nginx "$work" "$PROXY_PORT" "$E2E_GATEWAY_PORT"
e2e_start_link "$link" "$work/link.log" "$LINK_PORT" "$E2E_NGINX_URL"

netdev=$(e2e_qemu_stream_netdev "$LINK_PORT")
cmdline="console=ttyS0 quiet loglevel=1 panic=-1 e2e_mode=lasting e2e_host=$E2E_HOST"
cmdline+=" e2e_sha=$big_sha e2e_upload_port=$UPLOAD_PORT e2e_private=$PRIVATE_TARGET"
cmdline+=" e2e_small_count=$PARALLEL e2e_small_sha=$small_sha e2e_closed_port=$CLOSED_PORT"
cmdline+=" e2e_quiet=$QUIET_SECONDS"
e2e_log "booting the guest (software emulation; it stays quiet for $QUIET_SECONDS s)"
e2e_boot_guest "$GUEST_BUDGET" "$work/guest" "$cmdline" "$netdev" "$work"
e2e_log "guest ended (QEMU status $E2E_QEMU_STATUS)"

failures=()
e2e_check_guest_ended "$work" ""
e2e_check_results "$work/results.txt" "${CHECKS[@]}"

# The link stayed up through the quiet: the gateway granted lasting sessions, and the link
# never had to dial again.
grep -q '"x-veskar-sessions":"lasting"' "$work/link.log" ||
    failures+=("the gateway did not grant lasting sessions: $(grep -m1 'Gateway ready' "$work/link.log")")
if grep -q 'dialling it again\|ended the session' "$work/link.log"; then
    failures+=("the link was cut and dialled again: $(grep -m1 'dialling it again\|ended the session' "$work/link.log")")
fi

e2e_check_gateway "$gateway_pid" "$work/gateway.err"
e2e_finish "$work/console.log" "$work/link.log" "$work/gateway.out" "$work/gateway.err" \
    "$work/servers.log" "$work/nginx/error.log"
echo "PASSED: refused connects failed at once, $PARALLEL connections at once, and a connection and a link behind nginx quiet for $QUIET_SECONDS s"
