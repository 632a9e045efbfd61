#!/usr/bin/env bash
# End to end into a real Linux guest: the gateway allows forwarded ports, veskar-qemu-link asks
# for three (the guest's web server on port 80, a listener on port 9001 and a UDP echo on port
# 5300), and QEMU boots the test guest in forward mode, which serves a 1 MiB file of its own,
# takes one upload and echoes datagrams. From the host, 8 downloads at once through the
# forwarded port must arrive intact (SHA-256), an upload of 1 MiB must arrive intact in the
# guest, two senders' datagrams must come back intact, each to its sender, and once QEMU has
# gone (and with it the link's session) the forwarded ports must be closed.
#
# Usage: qemu_forward_e2e.sh --gateway BIN --link BIN --work DIR   (a BIN named *.exe runs under Wine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly LINK_PORT=8768
readonly UPLOAD_PORT=9000
readonly UDP_SENDERS=2
readonly UDP_COUNT=100
readonly FORWARD_RANGE=2000-2009
readonly PARALLEL=8
readonly RUN_BUDGET=400
readonly GUEST_BUDGET=300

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
[[ -n $gateway && -n $link && -n $work ]] || e2e_fail "usage: qemu_forward_e2e.sh --gateway BIN --link BIN --work DIR"

if ! $inner; then
    e2e_qemu_prepare "$gateway" "$link" "$work"
    e2e_require_program curl curl
    e2e_run_inner "$RUN_BUDGET" "$work/console.log $work/link.log $work/gateway.err" \
        --gateway "$gateway" --link "$link" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work" "$gateway" "$link"

mkdir -p "$work/www"
e2e_start_host_servers "$work" "$UPLOAD_PORT" udp.e2e.test 203.0.113.7
# The guest's UDP echo program, built for the host too: the echo that the guest's own UDP flow
# goes to (on the echo port), and the senders to the forwarded port.
cc -O2 -Wall -Wextra -Werror -o "$work/udp-echo" "$here/guest/udp_echo.c" || e2e_fail "udp_echo.c did not build"
e2e_background "$work/udp-echo" 7
for _ in $(seq 50); do
    "$work/udp-echo" "$E2E_HOST" 7 1 >/dev/null && break
    sleep 0.1
done
e2e_start_gateway "$gateway" "$work" --forward-ports "$FORWARD_RANGE"
gateway_pid=${E2E_PIDS[-1]}
e2e_start_link "$link" "$work/link.log" "$LINK_PORT" "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" \
    --forward tcp:0-:80 --forward tcp:0-:9001 --forward udp:0-:5300

netdev=$(e2e_qemu_stream_netdev "$LINK_PORT")
e2e_log "booting the guest (software emulation)"
e2e_qemu_command "$GUEST_BUDGET" "$work/guest" \
    "console=ttyS0 quiet loglevel=1 panic=-1 e2e_mode=forward e2e_host=$E2E_HOST e2e_upload_port=$UPLOAD_PORT" \
    "$netdev"
"${E2E_QEMU[@]}" </dev/null >"$work/console.raw" 2>"$work/qemu.err" &
qemu_pid=$!
E2E_PIDS+=("$qemu_pid")

failures=()
fail_now() {
    tr -d '\r' <"$work/console.raw" >"$work/console.log"
    e2e_dump "$work/console.log" "$work/link.log" "$work/gateway.out" "$work/gateway.err" "$work/qemu.err"
    for failure in "${failures[@]}" "$@"; do
        echo "FAILED: $failure"
    done
    exit 1
}

# The link asks for the forwards when QEMU connects, and prints what was bound.
e2e_wait_for_line "$work/link.log" 'forward udp:0-:5300: ' 60 || fail_now "the link reported no forwards"
http_port=$(sed -n 's/^veskar-qemu-link: forward tcp:0-:80: host port \([0-9]*\)$/\1/p' "$work/link.log")
upload_port=$(sed -n 's/^veskar-qemu-link: forward tcp:0-:9001: host port \([0-9]*\)$/\1/p' "$work/link.log")
udp_port=$(sed -n 's/^veskar-qemu-link: forward udp:0-:5300: host port \([0-9]*\)$/\1/p' "$work/link.log")
[[ -n $http_port && -n $upload_port && -n $udp_port ]] ||
    fail_now "a forward was refused: $(grep 'forward [tu][cd]p' "$work/link.log" | tr '\n' ' ')"
e2e_log "forwarded: the guest's port 80 at 127.0.0.1:$http_port, port 9001 at 127.0.0.1:$upload_port, UDP port 5300 at 127.0.0.1:$udp_port"

e2e_wait_for_line "$work/console.raw" '^E2E-SERVING [0-9a-f]{64}' 240 || fail_now "the guest did not start serving"
served_sha=$(tr -d '\r' <"$work/console.raw" | sed -n 's/^E2E-SERVING \([0-9a-f]\{64\}\)$/\1/p')

# One download alone, timed, then the rest all at once.
forward_seconds=$(curl -s --max-time 120 -o "$work/down-0.bin" -w '%{time_total}' "http://127.0.0.1:$http_port/big.bin") ||
    failures+=("the timed download through the forwarded port failed")
[[ $(sha256sum "$work/down-0.bin" | cut -d' ' -f1) == "$served_sha" ]] || failures+=("the timed download arrived damaged")
pids=()
for i in $(seq "$PARALLEL"); do
    curl -s --max-time 120 -o "$work/down-$i.bin" "http://127.0.0.1:$http_port/big.bin" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || failures+=("a download through the forwarded port failed (curl status $?)")
done
for i in $(seq "$PARALLEL"); do
    got=$(sha256sum "$work/down-$i.bin" 2>/dev/null | cut -d' ' -f1)
    [[ $got == "$served_sha" ]] || failures+=("download $i: SHA-256 $got, the guest served $served_sha")
done

# Datagrams into the guest's UDP echo and back: one sender alone, timed, then senders at once,
# each of which must get its own datagrams back.
udp_forwarded=$("$work/udp-echo" 127.0.0.1 "$udp_port" "$UDP_COUNT" 2>&1) ||
    failures+=("UDP through the forwarded port: $udp_forwarded")
pids=()
for i in $(seq "$UDP_SENDERS"); do
    "$work/udp-echo" 127.0.0.1 "$udp_port" "$UDP_COUNT" >"$work/udp-$i.log" 2>&1 &
    pids+=($!)
done
for i in $(seq "$UDP_SENDERS"); do
    wait "${pids[i - 1]}" || failures+=("UDP sender $i of $UDP_SENDERS at once: $(cat "$work/udp-$i.log")")
done

# An upload into the guest.
head -c 1048576 /dev/urandom >"$work/up.bin"
up_sha=$(sha256sum "$work/up.bin" | cut -d' ' -f1)
timeout 120 bash -c "cat '$work/up.bin' >/dev/tcp/127.0.0.1/$upload_port" ||
    failures+=("the upload through the forwarded port failed")
e2e_wait_for_line "$work/console.raw" '^E2E-UPLOADED ' 120 || failures+=("the guest reported no upload")
uploaded=$(tr -d '\r' <"$work/console.raw" | sed -n 's/^E2E-UPLOADED \(.*\)$/\1/p')
[[ $uploaded == "1048576 $up_sha" ]] || failures+=("the guest received \"$uploaded\", the host sent 1048576 bytes with SHA-256 $up_sha")

e2e_wait_for_line "$work/console.raw" '^E2E-OUTBOUND ' 120 || failures+=("the guest's own upload did not end")
outbound=$(tr -d '\r' <"$work/console.raw" | sed -n 's/^E2E-OUTBOUND \(.*\)$/\1/p')
[[ ${outbound#* } == "$served_sha 1048576" ]] || failures+=("the guest's own upload: $outbound")
outbound_us=${outbound%% *}
echo "1 MiB from the guest to the host: forwarded (host client's download) ${forward_seconds} s," \
    "outbound (the guest's own connection) $((outbound_us / 1000)) ms" | tee "$work/figures.txt"
e2e_wait_for_line "$work/console.raw" '^E2E-UDP-OUTBOUND ' 60 || failures+=("the guest's own UDP echoes did not end")
udp_outbound=$(tr -d '\r' <"$work/console.raw" | sed -n 's/^E2E-UDP-OUTBOUND \(.*\)$/\1/p')
[[ $udp_outbound == "ECHOED $UDP_COUNT "* ]] || failures+=("the guest's own UDP echoes: $udp_outbound")
echo "$UDP_COUNT UDP round trips of 1 to 1472 bytes: forwarded (a host sender) ${udp_forwarded##* } us," \
    "outbound (the guest's own flow) ${udp_outbound##* } us" | tee -a "$work/figures.txt"

# QEMU goes, the link's session with it, and the port closes.
kill "$qemu_pid" 2>/dev/null || true
wait "$qemu_pid" 2>/dev/null || true
e2e_wait_for_line "$work/link.log" 'QEMU closed the link' 30 || failures+=("the link did not see QEMU go")
closed=false
for _ in $(seq 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then
        closed=true
        break
    fi
    sleep 0.1
done
$closed || failures+=("the forwarded port still accepted connections after the session ended")
udp_free=false
for _ in $(seq 100); do
    if node -e "const s = require('node:dgram').createSocket('udp4');
        s.on('error', () => process.exit(1));
        s.bind($udp_port, '127.0.0.1', () => s.close());"; then
        udp_free=true
        break
    fi
    sleep 0.1
done
$udp_free || failures+=("the forwarded UDP port was still bound after the session ended")

e2e_check_gateway "$gateway_pid" "$work/gateway.err"
((${#failures[@]} == 0)) || fail_now
echo "PASSED: $PARALLEL downloads of 1 MiB at once and an upload of 1 MiB through forwarded ports, intact;" \
    "$(((UDP_SENDERS + 1) * UDP_COUNT)) datagrams echoed to their senders; the ports closed with the session"
