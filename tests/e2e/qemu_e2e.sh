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
    e2e_require_namespaces
    e2e_require_program qemu-system-x86_64 qemu-system-x86
    e2e_require_program node nodejs
    e2e_require_program cpio cpio
    e2e_require_program ip iproute2
    [[ -x $gateway ]] || e2e_fail "gateway binary $gateway not built"
    [[ -x $link ]] || e2e_fail "link binary $link not built"
    rm -rf "$work"
    mkdir -p "$work"
    if e2e_is_wine "$gateway"; then
        e2e_wine_prefix "$gateway" "$work"
    elif e2e_is_wine "$link"; then
        e2e_wine_prefix "$link" "$work"
    fi
    "$here/guest/build-guest.sh" "$work/guest" || e2e_fail "could not build the guest image"
    e2e_run_inner "$RUN_BUDGET" "$work/console.log $work/link.log $work/gateway.err" \
        --gateway "$gateway" --link "$link" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
trap e2e_stop_all EXIT
e2e_setup_namespace "$work"
if e2e_is_wine "$gateway" || e2e_is_wine "$link"; then
    trap 'e2e_stop_all; e2e_wine_stop' EXIT
    e2e_wine_start "$work"
fi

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

link_runner=()
if e2e_is_wine "$link"; then
    link_runner=(e2e_wine_run)
fi
e2e_background "${link_runner[@]}" "$link" --listen "127.0.0.1:$LINK_PORT" \
    --gateway "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" --token "$E2E_TOKEN" >"$work/link.log" 2>&1
e2e_wait_for_line "$work/link.log" 'Waiting for QEMU' 15 || {
    e2e_dump "$work/link.log"
    e2e_fail "veskar-qemu-link did not start listening"
}

netdev=$(e2e_qemu_stream_netdev "$LINK_PORT")
cmdline="console=ttyS0 quiet loglevel=1 panic=-1 e2e_host=$E2E_HOST e2e_name=$E2E_NAME"
cmdline+=" e2e_page=$page_token e2e_sha=$big_sha e2e_upload_port=$UPLOAD_PORT"
cmdline+=" e2e_udp_name=$UDP_NAME e2e_udp_addr=$udp_addr e2e_private=$PRIVATE_TARGET"
cmdline+=" e2e_small_count=$SMALL_FILES e2e_small_sha=$small_sha"
e2e_log "booting the guest (software emulation, up to $GUEST_BUDGET s)"
qemu_status=0
timeout --kill-after=5 "$GUEST_BUDGET" qemu-system-x86_64 \
    -machine q35,accel=tcg -cpu max -smp 1 -m 256 -nographic -no-reboot -nodefaults \
    -serial stdio -kernel "$work/guest/vmlinuz" -initrd "$work/guest/initramfs.cpio.gz" \
    -append "$cmdline" -netdev "$netdev" -device virtio-net-pci,netdev=net0,romfile= \
    </dev/null >"$work/console.raw" 2>"$work/qemu.err" || qemu_status=$?
tr -d '\r' <"$work/console.raw" >"$work/console.log"
# The firmware's screen control sequences may share a line with the first result, so the
# results are picked out wherever they stand.
grep -a -o -E 'E2E-(RESULT .*|DONE)$' "$work/console.log" >"$work/results.txt" || true
e2e_log "guest ended (QEMU status $qemu_status)"

# The link prints what crossed it once QEMU's side of the stream has closed, and then waits
# for the next QEMU.
e2e_wait_for_line "$work/link.log" 'QEMU closed the link' 5 || true

failures=()
((qemu_status == 0)) || failures+=("QEMU exited with status $qemu_status: $(tail -n 3 "$work/qemu.err" | tr '\n' ' ')")
grep -qx E2E-DONE "$work/results.txt" || failures+=("the guest did not finish its checks (no E2E-DONE)")

echo "Guest checks:"
for check in "${CHECKS[@]}"; do
    line=$(grep -m1 "^E2E-RESULT $check " "$work/results.txt" || true)
    if [[ -z $line ]]; then
        echo "  $check: MISSING"
        failures+=("check $check did not run")
        continue
    fi
    verdict=$(cut -d' ' -f3 <<<"$line")
    detail=$(cut -d' ' -f4- <<<"$line")
    echo "  $check: $verdict  $detail"
    [[ $verdict == PASS ]] || failures+=("check $check failed: $detail")
done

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

if ((${#failures[@]})); then
    e2e_dump "$work/console.log" "$work/link.log" "$work/gateway.out" "$work/gateway.err" "$work/servers.log"
    for failure in "${failures[@]}"; do
        echo "FAILED: $failure"
    done
    exit 1
fi
echo "PASSED: the QEMU guest completed every check through the gateway"
