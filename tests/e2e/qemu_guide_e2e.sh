#!/usr/bin/env bash
# The user's guide's QEMU recipe, run as a reader would: the QEMU command line is taken
# from docs/guide.md as it stands and run in a folder laid out like the repository (the demo
# guest in clients/web/demo/build, the binaries in build/gateway). The link and the first
# QEMU start before the gateway: the link reads the token from the gateway's output, and
# the guest's shell must come before its lease. QEMU is quit with Ctrl+A X, as the guide
# says, and started again; then the gateway is restarted (a new token) under the running
# guest. Each time the guest's check-net must pass; a download of a missing file must fail.
# Everything runs in a fresh network namespace with only loopback, where 198.51.100.1 on lo
# plays a public host.
#
# Usage: qemu_guide_e2e.sh --gateway BIN --link BIN --demo-build DIR --work DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly RUN_BUDGET=600  # seconds inside the namespace
# Seconds for the guest's shell to come up: some 7 s on an idle processor, most of it the
# kernel's own start (its crypto self-tests alone are about half), and several times that
# on a loaded one. The same wait as the forwarding test's for its guests.
readonly BOOT_BUDGET=240
readonly CHECK_BUDGET=90 # seconds for one check-net
readonly UPLOAD_PORT=9000
readonly GUIDE=$here/../../docs/guide.md

inner=false
gateway="" link="" demo_build="" work=""
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --link) link=$2 && shift ;;
    --demo-build) demo_build=$2 && shift ;;
    --work) work=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $link && -n $demo_build && -n $work ]] ||
    e2e_fail "usage: qemu_guide_e2e.sh --gateway BIN --link BIN --demo-build DIR --work DIR"

# The guide's lines: the sh block behind the marker comment, continuation lines joined,
# and the link's command line from the block before it.
guide_qemu_command() {
    awk '/^<!-- e2e_qemu_guide runs/ {marked = 1; next}
         marked && /^```sh$/ {inside = 1; next}
         inside && /^```$/ {exit}
         inside {print}' "$GUIDE"
}
guide_link_command() {
    sed -n 's|^\(build/gateway/veskar-qemu-link [^#]*[^ #]\) *#.*$|\1|p' "$GUIDE" | head -n1
}

if ! $inner; then
    e2e_require_namespaces
    e2e_require_program qemu-system-i386 qemu-system-x86
    e2e_require_program node nodejs
    e2e_require_program ip iproute2
    [[ -x $gateway && -x $link ]] || e2e_fail "gateway or link binary not built"
    [[ -f $demo_build/guest/bzImage && -f $demo_build/guest/initrd.img ]] ||
        e2e_fail "the demo guest is not built in $demo_build (test web_demo_setup)"
    [[ -n $(guide_qemu_command) ]] || e2e_fail "no QEMU command line behind the marker in $GUIDE"
    [[ -n $(guide_link_command) ]] || e2e_fail "no veskar-qemu-link line in $GUIDE"
    rm -rf "$work"
    mkdir -p "$work/repo/clients/web/demo/build" "$work/repo/build/gateway"
    ln -s "$demo_build/guest" "$work/repo/clients/web/demo/build/guest"
    ln -s "$(realpath "$gateway")" "$work/repo/build/gateway/veskar-gateway"
    ln -s "$(realpath "$link")" "$work/repo/build/gateway/veskar-qemu-link"
    e2e_run_inner "$RUN_BUDGET" "$work/console.log $work/link.log $work/gateway.err" \
        --gateway "$gateway" --link "$link" --demo-build "$demo_build" --work "$work"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work"
mkdir -p "$work/www"
head -c 65536 /dev/urandom >"$work/www/file.bin"
file_sha=$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)
e2e_start_host_servers "$work" "$UPLOAD_PORT" "udp.$E2E_NAME" 203.0.113.7
repo=$work/repo
failures=()

# The gateway as the guide starts it, its output in gateway.out (the guide tees it there).
gateway_pid=""
start_gateway() {
    (cd "$repo" && exec build/gateway/veskar-gateway >gateway.out 2>>"$work/gateway.err") &
    gateway_pid=$!
    E2E_PIDS+=("$gateway_pid")
    e2e_wait_for_line "$repo/gateway.out" '^Connection token: [0-9a-f]{32}$' 15 ||
        e2e_fail "the gateway printed no token"
}
stop_gateway() {
    kill -INT "$gateway_pid"
    wait "$gateway_pid" || failures+=("the gateway stopped with status $?")
}

# The link first, and the first guest too: the gateway is not there yet, and the guest's
# shell must come all the same (its DHCP client asks in the background).
link_command=$(guide_link_command)
e2e_log "the guide's link: $link_command"
(cd "$repo" && exec bash -c "exec $link_command" >"$work/link.log" 2>&1) &
E2E_PIDS+=($!)
e2e_wait_for_line "$work/link.log" 'Waiting for QEMU on 127.0.0.1:8766' 15 || {
    e2e_dump "$work/link.log"
    e2e_fail "the link did not start listening"
}

# One QEMU run from the guide's command line, its serial console fed from a FIFO so that
# the test types as a person would.
qemu_command=$(guide_qemu_command)
run=0 qemu_pid="" console=""
start_qemu() {
    run=$((run + 1))
    console=$work/console-$run.log
    rm -f "$work/serial.in"
    mkfifo "$work/serial.in"
    (cd "$repo" && exec bash -c "$qemu_command" <"$work/serial.in" >"$console.raw" 2>"$work/qemu-$run.err") &
    qemu_pid=$!
    E2E_PIDS+=("$qemu_pid")
    exec 3>"$work/serial.in"
}
console_has() { # pattern seconds
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        tr -d '\r' <"$console.raw" >"$console"
        grep -aEq "$1" "$console" && return 0
        sleep 0.1
    done
    return 1
}
# Types a command and waits for its CHECK-DONE; the lines after the command are its result.
check_net() { # label args...
    local label=$1 mark
    shift
    tr -d '\r' <"$console.raw" >"$console"
    mark=$(wc -l <"$console")
    printf 'check-net %s\n' "$*" >&3
    local i
    for ((i = 0; i < CHECK_BUDGET * 10; i++)); do
        tr -d '\r' <"$console.raw" >"$console"
        tail -n +"$((mark + 1))" "$console" | grep -aq '^CHECK-DONE' && break
        sleep 0.1
    done
    tail -n +"$((mark + 1))" "$console" | grep -a '^CHECK' >"$work/check-$label.txt" || true
    sed "s/^/  $label: /" "$work/check-$label.txt"
}
expect_check() { # label step verdict
    grep -aq "^CHECK $2 $3 " "$work/check-$1.txt" || failures+=("$1: no CHECK $2 $3")
}
quit_qemu() {
    printf '\001x' >&3 # Ctrl+A X, as the guide says
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$qemu_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$qemu_pid" 2>/dev/null; then
        failures+=("run $run: QEMU did not quit on Ctrl+A X")
        kill "$qemu_pid"
    fi
    wait "$qemu_pid" || true
    exec 3>&-
}
boot() {
    start_qemu
    e2e_log "QEMU run $run: booting the demo guest"
    console_has '^guest: ready' "$BOOT_BUDGET" || {
        e2e_dump "$console" "$work/qemu-$run.err" "$work/link.log"
        e2e_fail "run $run: the guest's shell did not come up"
    }
}
ready_count() { grep -c 'TCP towards the guest' "$work/link.log" || true; }

boot
grep -aq '^guest: lease' "$console" && failures+=("run 1: a lease before the gateway was started")
start_gateway
check_net first
expect_check first dhcp PASS
expect_check first ping PASS
check_net download "http://$E2E_NAME/file.bin" "$file_sha"
expect_check download download PASS
# A failed download with no digest to compare: nothing was fetched, so nothing passes.
check_net missing "http://$E2E_NAME/no-such-file.bin"
expect_check missing download FAIL
quit_qemu

boot
check_net again
expect_check again ping PASS

e2e_log "restarting the gateway under the running guest"
before=$(ready_count)
stop_gateway
start_gateway
for _ in $(seq 300); do
    (($(ready_count) > before)) && break
    sleep 0.1
done
(($(ready_count) > before)) || failures+=("the link did not dial the restarted gateway")
check_net restarted
expect_check restarted ping PASS
quit_qemu

e2e_finish "$work/console-1.log" "$work/console-2.log" "$work/link.log" "$work/gateway.err"
echo "PASSED: the guide's QEMU recipe: the guest online through the link in each run and after the gateway's restart"
