#!/usr/bin/env bash
# End to end into real Linux guests: the gateway allows forwarded ports, and QEMU boots two test
# guests in forward mode, each behind a veskar-qemu-link of its own, each serving a 1 MiB file of
# its own. The first guest's link asks for three ports (its web server on port 80, a listener on
# port 9001 and a UDP echo on port 5300), the second's for its port 80. Each guest's port must
# bring that guest's file and no other, and once the second guest has gone (and with it its
# link's session) its port must refuse connections while the first's still serves. Then, from
# the host through the first guest's ports, 8 downloads at once must arrive intact (SHA-256),
# two senders' datagrams must come back intact, each to its sender, an upload of 1 MiB must
# arrive intact in the guest, and its ports must be closed once it has gone too.
#
# Printed beside each other (figures.txt): 1 MiB each way through a forwarded port, and UDP
# round trips through the forwarded UDP port, each beside the same on a connection or flow of
# the guest's own in the same run.
#
# Usage: qemu_forward_e2e.sh --gateway BIN --link BIN --work DIR   (a BIN named *.exe runs under Wine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly LINK_PORT=8768
readonly SECOND_LINK_PORT=8769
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
# What the host uploads to the first guest, which that guest then downloads on its own connection.
head -c 1048576 /dev/urandom >"$work/www/up.bin"
up_sha=$(sha256sum "$work/www/up.bin" | cut -d' ' -f1)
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

# A guest with its link on PORT asking for the forwards given, its files in DIR; sets guest_pid.
# Usage: start_guest DIR PORT LINK-OPTIONS...
start_guest() {
    local dir=$1 port=$2
    shift 2
    mkdir -p "$dir"
    e2e_start_link "$link" "$dir/link.log" "$port" "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" "$@"
    e2e_qemu_command "$GUEST_BUDGET" "$work/guest" \
        "console=ttyS0 quiet loglevel=1 panic=-1 e2e_mode=forward e2e_host=$E2E_HOST e2e_upload_port=$UPLOAD_PORT" \
        "$(e2e_qemu_stream_netdev "$port")"
    "${E2E_QEMU[@]}" </dev/null >"$dir/console.raw" 2>"$dir/qemu.err" &
    guest_pid=$!
    E2E_PIDS+=("$guest_pid")
}
second=$work/second
e2e_log "booting two guests (software emulation)"
start_guest "$work" "$LINK_PORT" --forward tcp:0-:80 --forward tcp:0-:9001 --forward udp:0-:5300
qemu_pid=$guest_pid
start_guest "$second" "$SECOND_LINK_PORT" --forward tcp:0-:80
second_pid=$guest_pid

failures=()
fail_now() {
    local dir
    for dir in "$work" "$second"; do
        if [[ -f $dir/console.raw ]]; then
            tr -d '\r' <"$dir/console.raw" >"$dir/console.log"
        fi
        e2e_dump "$dir/console.log" "$dir/link.log" "$dir/qemu.err"
    done
    failures+=("$@")
    e2e_finish "$work/gateway.out" "$work/gateway.err"
}
# The host port that the link in DIR reports for forward SPEC.
bound_port() {
    sed -n "s/^veskar-qemu-link: forward $2: host port \([0-9]*\)\$/\1/p" "$1/link.log"
}
# The value that the guest in DIR printed after TAG on its console.
console_value() {
    tr -d '\r' <"$1/console.raw" | sed -n "s/^$2 \(.*\)\$/\1/p"
}
# Ends the guest PID behind the link in DIR and adds a failure unless PORT refuses connections
# soon after.
guest_leaves() {
    local pid=$1 dir=$2 port=$3 closed=false
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # Under Wine the link may see the killed QEMU's connection end with an error instead.
    e2e_wait_for_line "$dir/link.log" 'QEMU (closed the link|connection ended)' 30 ||
        failures+=("the link in $dir did not see QEMU go")
    for _ in $(seq 100); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            closed=true
            break
        fi
        sleep 0.1
    done
    $closed || failures+=("port $port still accepted connections after its guest's session ended")
}

# Each link asks for its forwards when its QEMU connects, and prints what was bound.
e2e_wait_for_line "$work/link.log" 'forward udp:0-:5300: ' 60 || fail_now "the link reported no forwards"
e2e_wait_for_line "$second/link.log" 'forward tcp:0-:80: ' 60 || fail_now "the second guest's link reported no forward"
http_port=$(bound_port "$work" tcp:0-:80)
upload_port=$(bound_port "$work" tcp:0-:9001)
udp_port=$(bound_port "$work" udp:0-:5300)
second_port=$(bound_port "$second" tcp:0-:80)
[[ -n $http_port && -n $upload_port && -n $udp_port && -n $second_port ]] ||
    fail_now "a forward was refused: $(grep -h 'forward [tu][cd]p' "$work/link.log" "$second/link.log" | tr '\n' ' ')"
e2e_log "forwarded: the guest's port 80 at 127.0.0.1:$http_port, port 9001 at 127.0.0.1:$upload_port," \
    "UDP port 5300 at 127.0.0.1:$udp_port; the second guest's port 80 at 127.0.0.1:$second_port"

e2e_wait_for_line "$work/console.raw" '^E2E-SERVING [0-9a-f]{64}' 240 || fail_now "the guest did not start serving"
e2e_wait_for_line "$second/console.raw" '^E2E-SERVING [0-9a-f]{64}' 240 || fail_now "the second guest did not start serving"
served_sha=$(console_value "$work" E2E-SERVING)
second_sha=$(console_value "$second" E2E-SERVING)
[[ $served_sha != "$second_sha" ]] || fail_now "both guests serve the same bytes: their ports cannot be told apart"

# The second guest's port brings its own file; once it has gone its port closes, and the rest
# runs through the first guest's ports.
got=$(curl -s --max-time 120 "http://127.0.0.1:$second_port/big.bin" | sha256sum | cut -d' ' -f1)
[[ $got == "$second_sha" ]] ||
    failures+=("the second guest's port brought SHA-256 $got, it serves $second_sha (the first guest: $served_sha)")
guest_leaves "$second_pid" "$second" "$second_port"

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
timeout 120 bash -c "cat '$work/www/up.bin' >/dev/tcp/127.0.0.1/$upload_port" ||
    failures+=("the upload through the forwarded port failed")
e2e_wait_for_line "$work/console.raw" '^E2E-UPLOADED ' 120 || failures+=("the guest reported no upload")
uploaded=$(console_value "$work" E2E-UPLOADED)
[[ ${uploaded% *} == "1048576 $up_sha" ]] ||
    failures+=("the guest received \"${uploaded% *}\", the host sent 1048576 bytes with SHA-256 $up_sha")
upload_us=${uploaded##* }

# The same each way on the guest's own connections.
e2e_wait_for_line "$work/console.raw" '^E2E-OUTBOUND ' 120 || failures+=("the guest's own upload did not end")
outbound=$(console_value "$work" E2E-OUTBOUND)
[[ ${outbound#* } == "$served_sha 1048576" ]] || failures+=("the guest's own upload: $outbound")
outbound_us=${outbound%% *}
e2e_wait_for_line "$work/console.raw" '^E2E-OUTBOUND-DOWNLOAD ' 120 || failures+=("the guest's own download did not end")
inbound=$(console_value "$work" E2E-OUTBOUND-DOWNLOAD)
# The size counts the answer's header as well.
inbound_size=${inbound##* }
[[ $(cut -d' ' -f2 <<<"$inbound") == "$up_sha" ]] && ((inbound_size > 1048576 && inbound_size < 1048576 + 1024)) ||
    failures+=("the guest's own download: $inbound")
inbound_us=${inbound%% *}
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}
{
    echo "1 MiB from the guest to the host: forwarded (host client's download, host clock) ${forward_seconds} s," \
        "outbound (the guest's own upload, guest clock) $((outbound_us / 1000)) ms," \
        "forwarded / outbound $(ratio "${forward_seconds:-0}" "$(awk -v us="${outbound_us:-0}" 'BEGIN { print us / 1e6 }')")"
    echo "1 MiB from the host to the guest: forwarded (host client's upload) $((${upload_us:-0} / 1000)) ms," \
        "outbound (the guest's own download) $((${inbound_us:-0} / 1000)) ms, each from its first byte to its" \
        "last on the guest's clock, forwarded / outbound $(ratio "${upload_us:-0}" "${inbound_us:-0}")"
} | tee "$work/figures.txt"
e2e_wait_for_line "$work/console.raw" '^E2E-UDP-OUTBOUND ' 60 || failures+=("the guest's own UDP echoes did not end")
udp_outbound=$(console_value "$work" E2E-UDP-OUTBOUND)
[[ $udp_outbound == "ECHOED $UDP_COUNT "* ]] || failures+=("the guest's own UDP echoes: $udp_outbound")
echo "$UDP_COUNT UDP round trips of 1 to 1472 bytes: forwarded (a host sender) ${udp_forwarded##* } us," \
    "outbound (the guest's own flow) ${udp_outbound##* } us" | tee -a "$work/figures.txt"

# The first guest goes, the link's session with it, and its ports close.
guest_leaves "$qemu_pid" "$work" "$http_port"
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
echo "PASSED: two guests each reached through its own forwarded port only, each port closed with its session;" \
    "$PARALLEL downloads of 1 MiB at once and an upload of 1 MiB through forwarded ports, intact;" \
    "$(((UDP_SENDERS + 1) * UDP_COUNT)) datagrams echoed to their senders"
