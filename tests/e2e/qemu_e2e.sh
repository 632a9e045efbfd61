#!/usr/bin/env bash
# End to end with a real Linux guest: QEMU (software emulation) boots the Debian kernel
# with a busybox initramfs whose network card is linked to the gateway by
# veskar-qemu-link. The guest takes its lease by DHCP, pings the gateway, resolves the
# test name through it, downloads 40 small files in a row (a new connection each, as a
# browser or a package manager opens them), downloads and uploads 1 MiB over TCP, does a UDP round trip and
# fails to reach a private address. Everything runs in a fresh network namespace with
# only loopback, where 198.51.100.1 (a public-looking address on lo) plays the internet.
#
# Usage: qemu_e2e.sh --gateway BIN --link BIN --work DIR   (a BIN named *.exe runs under Wine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly LINK_PORT=8766
readonly UPLOAD_PORT=9000
readonly PRIVATE_TARGET=192.168.1.1
readonly UDP_NAME=udp.e2e.test
readonly RUN_BUDGET=480  # seconds for the whole run inside the namespace
readonly GUEST_BUDGET=360
readonly CHECKS=(nic dhcp ping dns http-page http-sequence http-download tcp-upload udp private-refused)
readonly SMALL_FILES=40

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
[[ -n $gateway && -n $link && -n $work ]] || e2e_fail "usage: qemu_e2e.sh --gateway BIN --link BIN --work DIR"

if ! $inner; then
    e2e_qemu_prepare "$gateway" "$link" "$work"
    e2e_run_inner "$RUN_BUDGET" "$work/console.log $work/link.log $work/gateway.err" \
        --gateway "$gateway" --link "$link" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work" "$gateway" "$link"

# This run's content: a page with a random word, small files of random bytes (their digest
# taken over all of them in order), 1 MiB of random bytes, a random address for the UDP
# responder's answer.
mkdir -p "$work/www"
page_token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
printf '<!doctype html><title>e2e</title><p>%s</p>\n' "$page_token" >"$work/www/index.html"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
for i in $(seq "$SMALL_FILES"); do
    head -c $((RANDOM % 4000 + 100)) /dev/urandom >"$work/www/small-$i.bin"
done
small_sha=$(for i in $(seq "$SMALL_FILES"); do cat "$work/www/small-$i.bin"; done | sha256sum | cut -d' ' -f1)
udp_addr=203.0.113.$((RANDOM % 250 + 1))

e2e_start_host_servers "$work" "$UPLOAD_PORT" "$UDP_NAME" "$udp_addr"

e2e_start_gateway "$gateway" "$work"
gateway_pid=${E2E_PIDS[-1]}
e2e_start_link "$link" "$work/link.log" "$LINK_PORT" "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge"

netdev=$(e2e_qemu_stream_netdev "$LINK_PORT")
cmdline="console=ttyS0 quiet loglevel=1 panic=-1 e2e_host=$E2E_HOST e2e_name=$E2E_NAME"
cmdline+=" e2e_page=$page_token e2e_sha=$big_sha e2e_upload_port=$UPLOAD_PORT"
cmdline+=" e2e_udp_name=$UDP_NAME e2e_udp_addr=$udp_addr e2e_private=$PRIVATE_TARGET"
cmdline+=" e2e_small_count=$SMALL_FILES e2e_small_sha=$small_sha"
e2e_log "booting the guest (software emulation, up to $GUEST_BUDGET s)"
e2e_boot_guest "$GUEST_BUDGET" "$work/guest" "$cmdline" "$netdev" "$work"
e2e_log "guest ended (QEMU status $E2E_QEMU_STATUS)"

# The link prints what crossed it once QEMU's side of the stream has closed, and then waits
# for the next QEMU.
e2e_wait_for_line "$work/link.log" 'QEMU closed the link' 5 || true

failures=()
e2e_check_guest_ended "$work" ""
e2e_check_results "$work/results.txt" "${CHECKS[@]}"

# The upload is checked on the host side too: the sink's own record of what it received
# must match the digest that the guest computed before sending.
upload_line=$(grep -m1 '^E2E-RESULT tcp-upload PASS ' "$work/results.txt" || true)
if [[ -n $upload_line ]]; then
    guest_sha=$(sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p' <<<"$upload_line")
    if ! grep -q "^$guest_sha 1048576 " "$work/uploads.txt" 2>/dev/null; then
        failures+=("the host sink recorded $(head -n1 "$work/uploads.txt" 2>/dev/null), the guest sent $guest_sha")
    fi
fi

# Figures only: how long 1 MiB took each way through the gateway.
report_rate() {
    local what=$1 check=$2 ms
    ms=$(grep -m1 "^E2E-RESULT $check PASS " "$work/results.txt" | sed -n 's/.* ms=\([0-9]*\).*/\1/p' ||
        true)
    if [[ -n $ms ]]; then
        echo "  $what: 1 MiB in $ms ms ($((1048576 * 1000 / (ms > 0 ? ms : 1) / 1024)) KiB/s)" |
            tee -a "$work/timings.txt"
    fi
}
echo "Timings (guest clock, software emulation):"
sequence_ms=$(grep -m1 '^E2E-RESULT http-sequence PASS ' "$work/results.txt" | sed -n 's/.* ms=\([0-9]*\).*/\1/p' || true)
if [[ -n $sequence_ms ]]; then
    echo "  $SMALL_FILES small downloads in a row, a new connection each: $sequence_ms ms" |
        tee -a "$work/timings.txt"
fi
report_rate download http-download
report_rate upload tcp-upload
echo "What crossed the link:"
sed -n 's/^veskar-qemu-link: From /  from /p' "$work/link.log"

# The gateway must have come through all of it alive and must still stop cleanly.
if ! kill -0 "$gateway_pid" 2>/dev/null; then
    failures+=("the gateway process ended during the run")
elif grep -Eq 'AddressSanitizer|runtime error:|LeakSanitizer' "$work/gateway.err"; then
    failures+=("the gateway reported a sanitizer error")
else
    kill -TERM "$gateway_pid"
    for _ in $(seq 150); do
        kill -0 "$gateway_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$gateway_pid" 2>/dev/null; then
        failures+=("the gateway did not stop within 15 s of SIGTERM")
    else
        gateway_status=0
        wait "$gateway_pid" || gateway_status=$?
        ((gateway_status == 0)) || failures+=("the gateway stopped with status $gateway_status")
    fi
fi
grep -Eq 'AddressSanitizer|runtime error:|LeakSanitizer' "$work/gateway.err" &&
    failures+=("the gateway reported a sanitizer error")

e2e_finish "$work/console.log" "$work/link.log" "$work/gateway.out" "$work/gateway.err" "$work/servers.log"
echo "PASSED: the QEMU guest completed every check through the gateway"
