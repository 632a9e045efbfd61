# Shared pieces of the end-to-end test scripts (sourced, not run).
#
# Each test script runs twice: first as given by ctest, where it checks that it can run
# at all and prepares what needs the outside world, then again inside a fresh network and
# mount namespace (unshare), where nothing but loopback exists. The namespace, and every
# address and mount made in it, goes away with the last process inside.

# This folder: the scripts and the host servers beside this file.
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly E2E_DIR

# ctest reports this status as "skipped" (SKIP_RETURN_CODE).
readonly E2E_SKIP=77
# The guest-visible "public" host: a documentation address put on lo in the namespace.
readonly E2E_HOST=198.51.100.1
readonly E2E_NAME=e2e.test
readonly E2E_GATEWAY_PORT=8765

e2e_log() {
    echo "[$(date +%H:%M:%S)] $*"
}

e2e_skip() {
    echo "SKIPPED: $*"
    exit "$E2E_SKIP"
}

e2e_fail() {
    echo "FAILED: $*"
    exit 1
}

# Skips when the test truly cannot run here: it needs root for the namespaces (and QEMU's
# and Chromium's setup inside them).
e2e_require_namespaces() {
    if [[ $(id -u) != 0 ]]; then
        e2e_skip "needs root to create a network and mount namespace (run ctest as root)"
    fi
    if ! unshare --net --mount --propagation private true 2>/dev/null; then
        e2e_skip "this kernel or container does not allow new network and mount namespaces"
    fi
}

# Fails (not skips) when a needed program is missing: that is a broken set-up.
e2e_require_program() {
    local program=$1 package=$2
    command -v "$program" >/dev/null ||
        e2e_fail "$program not found: install package $package (scripts/setup.sh e2e)"
}

# The outer run of a test with the demo page in Chromium: checks what it needs (the gateway
# binary, and the demo guest and playwright-core that web_setup.sh prepares) and makes WORK
# afresh. Further requirements are checked by the caller.
# Usage: e2e_demo_prepare GATEWAY DEMO_BUILD NODE_DIR WORK
e2e_demo_prepare() {
    local gateway=$1 demo_build=$2 node_dir=$3 work=$4
    e2e_require_namespaces
    e2e_require_program chromium chromium
    e2e_require_program node nodejs
    [[ -x $gateway ]] || e2e_fail "gateway binary $gateway not built"
    [[ -f $demo_build/guest/bzImage && -f $demo_build/v86/libv86.mjs ]] ||
        e2e_fail "the demo guest is not built in $demo_build (test web_setup)"
    [[ -d $node_dir/node_modules/playwright-core ]] || e2e_fail "playwright-core missing in $node_dir (test web_setup)"
    rm -rf "$work"
    mkdir -p "$work"
}

# Inside the namespace: loopback up, the test host's address on it, and a name service
# that knows only the hosts file (resolv.conf points at a loopback port where nothing
# listens, so no lookup can leave the namespace).
e2e_setup_namespace() {
    local work=$1
    ip link set lo up
    ip addr add "$E2E_HOST/32" dev lo
    printf '127.0.0.1 localhost\n%s %s\n' "$E2E_HOST" "$E2E_NAME" >"$work/hosts"
    printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
    printf 'hosts: files dns\n' >"$work/nsswitch.conf"
    mount --bind "$work/hosts" /etc/hosts
    mount --bind "$work/resolv.conf" /etc/resolv.conf
    mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
}

# The outer run's last step: runs this script again as "$0 --inner ARGS..." inside a fresh
# network and mount namespace, at most BUDGET seconds, and exits with its status. On a
# time-out it shows the files of DUMPS (one word, split and its globs expanded) and fails.
# Usage: e2e_run_inner BUDGET DUMPS ARGS...
e2e_run_inner() {
    local budget=$1 dumps=$2 status=0
    shift 2
    timeout --kill-after=10 "$budget" unshare --net --mount --propagation private \
        "$0" --inner "$@" || status=$?
    if ((status == 124 || status == 137)); then
        # shellcheck disable=SC2086 # split and expanded on purpose
        e2e_dump $dumps
        e2e_fail "the run did not finish within $budget s"
    fi
    exit "$status"
}

# Inside the namespace: the host servers (host_servers.mjs) on the test host, serving the
# files of WORK/www over HTTP on port 80, a sink on UPLOAD_PORT that records into
# WORK/uploads.txt, and a DNS responder on port 53 that answers UDP_NAME with UDP_ADDR.
# Usage: e2e_start_host_servers WORK UPLOAD_PORT UDP_NAME UDP_ADDR
e2e_start_host_servers() {
    local work=$1 upload_port=$2 udp_name=$3 udp_addr=$4
    e2e_background node "$E2E_DIR/host_servers.mjs" --address "$E2E_HOST" --dir "$work/www" \
        --http-port 80 --upload-port "$upload_port" --dns-port 53 \
        --udp-name "$udp_name" --udp-addr "$udp_addr" --record "$work/uploads.txt" \
        >"$work/servers.log" 2>&1
    e2e_wait_for_line "$work/servers.log" '^host-servers: ready$' 15 || {
        e2e_dump "$work/servers.log"
        e2e_fail "the host servers did not start"
    }
}

# QEMU's netdev that connects a guest's card to 127.0.0.1:PORT as a stream: the stream
# backend where this QEMU has it, the older socket backend otherwise.
e2e_qemu_stream_netdev() {
    local port=$1
    if qemu-system-x86_64 -netdev help 2>/dev/null | grep -qx stream; then
        echo "stream,id=net0,server=off,addr.type=inet,addr.host=127.0.0.1,addr.port=$port"
    else
        echo "socket,id=net0,connect=127.0.0.1:$port"
    fi
}

# Background processes of the inner run; all are ended by e2e_stop_all on the way out.
E2E_PIDS=()
e2e_background() {
    "$@" &
    E2E_PIDS+=($!)
}
e2e_stop_all() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${E2E_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}

# Waits up to $3 seconds for a line matching the regular expression $2 in file $1.
e2e_wait_for_line() {
    local file=$1 pattern=$2 seconds=$3 i
    for ((i = 0; i < seconds * 10; i++)); do
        if grep -Eq "$pattern" "$file" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# ---- The Windows .exe under Wine ------------------------------------------------------------
# A gateway named *.exe runs under Wine, in a prefix of the run's own ($work/wineprefix):
# its wineserver then starts inside the namespace, and it is the wineserver that owns the
# sockets. Outside the namespace, e2e_wine_prefix copies the prefix that
# scripts/test-windows.sh prepared beside the .exe (or makes a new one); inside,
# e2e_wine_start starts the prefix's server and services with their output to a log.
# Every Wine process starts under setarch -R, for the reason given in cmake/mingw-w64.cmake.

e2e_is_wine() {
    [[ $1 == *.exe ]]
}

e2e_wine_env() {
    export WINEPREFIX=$1/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

e2e_wine_prefix() {
    local gateway=$1 work=$2 template
    template=$(dirname "$gateway")/wineprefix
    e2e_require_program wine wine
    e2e_wine_env "$work"
    if [[ -f $template/system.reg ]]; then
        # drive_c (some 700 MB of DLLs that nothing here writes) as hard links where the
        # file system allows them, the rest (the registry, which the wineserver rewrites)
        # as copies.
        mkdir -p "$WINEPREFIX"
        cp -a --link "$template/drive_c" "$WINEPREFIX/" 2>/dev/null ||
            { rm -rf "$WINEPREFIX/drive_c" && cp -a "$template/drive_c" "$WINEPREFIX/"; }
        cp -a "$template/dosdevices" "$template"/*.reg "$template/.update-timestamp" "$WINEPREFIX/"
    else
        mkdir -p "$WINEPREFIX"
        setarch -R wine wineboot -i >"$work/wineboot.log" 2>&1 </dev/null || e2e_fail "wineboot failed"
        wineserver -w
    fi
}

# A service started later by the gateway would inherit the gateway's output files and
# hold them open after it ends.
e2e_wine_start() {
    local work=$1
    e2e_wine_env "$work"
    wineserver -p
    setarch -R wine wineboot >"$work/wineboot.log" 2>&1 </dev/null || e2e_fail "wineboot failed"
}

e2e_wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}

# Runs the .exe under Wine as a stand-in for the Linux binary: SIGTERM, the scripts' stop,
# becomes SIGINT, which Wine delivers as Ctrl+C (it ends a Windows process on SIGTERM), and
# the .exe's exit status is this function's.
e2e_wine_run() {
    local child status=0
    setarch -R wine "$@" &
    child=$!
    trap 'kill -INT "$child" 2>/dev/null' TERM
    wait "$child" || status=$?
    # A trapped signal cuts the first wait short; the second collects the real status.
    if ((status > 128)); then
        status=0
        wait "$child" || status=$?
    fi
    exit "$status"
}

# Starts the gateway on loopback (with any further options given) and sets E2E_TOKEN from its
# banner.
e2e_start_gateway() {
    local gateway=$1 work=$2 runner=()
    shift 2
    if e2e_is_wine "$gateway"; then
        runner=(e2e_wine_run)
    fi
    e2e_background "${runner[@]}" "$gateway" --port "$E2E_GATEWAY_PORT" "$@" \
        >"$work/gateway.out" 2>"$work/gateway.err"
    if ! e2e_wait_for_line "$work/gateway.out" '^Connection token: [0-9a-f]{32}$' 15; then
        e2e_dump "$work/gateway.out" "$work/gateway.err"
        e2e_fail "the gateway printed no connection token within 15 s"
    fi
    E2E_TOKEN=$(sed -n 's/^Connection token: \([0-9a-f]\{32\}\)$/\1/p' "$work/gateway.out")
    e2e_log "gateway listening on 127.0.0.1:$E2E_GATEWAY_PORT"
}

# ---- A QEMU guest linked to the gateway --------------------------------------------------

# True when either binary named is an .exe, which then runs under Wine.
e2e_any_wine() {
    local bin
    for bin in "$@"; do
        e2e_is_wine "$bin" && return 0
    done
    return 1
}

# The outer run of a test with the test guest (guest/build-guest.sh) under QEMU: checks what
# it needs, makes WORK afresh with a Wine prefix in it when either binary is an .exe, and
# builds the guest's image in WORK/guest. Further requirements are checked by the caller.
# Usage: e2e_qemu_prepare GATEWAY LINK WORK
e2e_qemu_prepare() {
    local gateway=$1 link=$2 work=$3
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
    "$E2E_DIR/guest/build-guest.sh" "$work/guest" || e2e_fail "could not build the guest image"
}

# The inner run's first step: background processes ended on the way out, the namespace set
# up, and when any binary named is an .exe the run's own Wine server started (and stopped on
# the way out).
# Usage: e2e_enter_namespace WORK [BIN...]
e2e_enter_namespace() {
    local work=$1
    shift
    trap e2e_stop_all EXIT
    e2e_setup_namespace "$work"
    if e2e_any_wine "$@"; then
        trap 'e2e_stop_all; e2e_wine_stop' EXIT
        e2e_wine_start "$work"
    fi
}

# Starts veskar-qemu-link listening for QEMU on 127.0.0.1:PORT and dialling the gateway at URL
# with E2E_TOKEN (and any further options given), its output in LOG, and waits until it
# listens. Its process is the last of E2E_PIDS.
# Usage: e2e_start_link LINK LOG PORT URL [OPTIONS...]
e2e_start_link() {
    local link=$1 log=$2 port=$3 url=$4 runner=()
    shift 4
    if e2e_is_wine "$link"; then
        runner=(e2e_wine_run)
    fi
    e2e_background "${runner[@]}" "$link" --listen "127.0.0.1:$port" --gateway "$url" \
        --token "$E2E_TOKEN" "$@" >"$log" 2>&1
    e2e_wait_for_line "$log" 'Waiting for QEMU' 30 || {
        e2e_dump "$log"
        e2e_fail "veskar-qemu-link did not start listening"
    }
}

# The command that boots the test guest built in GUEST under software emulation for at most
# BUDGET seconds, with kernel command line CMDLINE and its card on NETDEV, its serial console
# on standard output: set in the array E2E_QEMU, for the caller to run with its own
# redirections, in the foreground or in the background.
# Usage: e2e_qemu_command BUDGET GUEST CMDLINE NETDEV
e2e_qemu_command() {
    local budget=$1 guest=$2 cmdline=$3 netdev=$4
    # shellcheck disable=SC2054 # the commas belong to QEMU's option values
    E2E_QEMU=(timeout --kill-after=5 "$budget" qemu-system-x86_64
        -machine q35,accel=tcg -cpu max -smp 1 -m 256 -nographic -no-reboot -nodefaults
        -serial stdio -kernel "$guest/vmlinuz" -initrd "$guest/initramfs.cpio.gz"
        -append "$cmdline" -netdev "$netdev" -device virtio-net-pci,netdev=net0,romfile=)
}

# Boots the test guest (as e2e_qemu_command) and waits for it to end; its console goes to
# DIR/console.raw, QEMU's errors to DIR/qemu.err. Then DIR/console.log holds the console
# without carriage returns, DIR/results.txt the guest's result lines, and E2E_QEMU_STATUS is
# QEMU's exit status.
# Usage: e2e_boot_guest BUDGET GUEST CMDLINE NETDEV DIR
e2e_boot_guest() {
    local dir=$5
    e2e_qemu_command "$1" "$2" "$3" "$4"
    E2E_QEMU_STATUS=0
    "${E2E_QEMU[@]}" </dev/null >"$dir/console.raw" 2>"$dir/qemu.err" || E2E_QEMU_STATUS=$?
    tr -d '\r' <"$dir/console.raw" >"$dir/console.log"
    # The firmware's screen control sequences may share a line with the first result, so the
    # results are picked out wherever they stand.
    grep -a -o -E 'E2E-(TIME .*|RESULT .*|DONE)$' "$dir/console.log" >"$dir/results.txt" || true
}

# After e2e_boot_guest into DIR: adds to the caller's array "failures" when QEMU failed or
# the guest did not finish, each message after PREFIX.
# Usage: e2e_check_guest_ended DIR PREFIX
e2e_check_guest_ended() {
    local dir=$1 prefix=$2
    ((E2E_QEMU_STATUS == 0)) ||
        failures+=("${prefix}QEMU exited with status $E2E_QEMU_STATUS: $(tail -n 3 "$dir/qemu.err" | tr '\n' ' ')")
    grep -qx E2E-DONE "$dir/results.txt" || failures+=("${prefix}the guest did not finish its checks (no E2E-DONE)")
}

# Prints the verdict of each check named, from the guest's RESULTS file, and adds to the
# caller's array "failures" each that is missing or did not pass.
# Usage: e2e_check_results RESULTS CHECK...
e2e_check_results() {
    local results=$1 check line verdict detail
    shift
    echo "Guest checks:"
    for check in "$@"; do
        line=$(grep -m1 "^E2E-RESULT $check " "$results" || true)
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
}

# Adds to the caller's array "failures" when the gateway process PID has ended or its error
# output ERR shows a sanitizer's report.
# Usage: e2e_check_gateway PID ERR
e2e_check_gateway() {
    local pid=$1 err=$2
    kill -0 "$pid" 2>/dev/null || failures+=("the gateway process ended during the run")
    if grep -Eq 'AddressSanitizer|runtime error:|LeakSanitizer' "$err"; then
        failures+=("the gateway reported a sanitizer error")
    fi
}

# Ends the run at once, the gateway's error output shown, when the gateway process PID has
# ended or ERR shows a sanitizer's report.
# Usage: e2e_require_gateway PID ERR
e2e_require_gateway() {
    local failures=()
    e2e_check_gateway "$1" "$2"
    e2e_finish "$2"
}

# Ends the run as failed when the caller's array "failures" has any: the files named are
# shown, then every failure.
# Usage: e2e_finish FILE...
e2e_finish() {
    local failure
    ((${#failures[@]})) || return 0
    e2e_dump "$@"
    for failure in "${failures[@]}"; do
        echo "FAILED: $failure"
    done
    exit 1
}

# Prints the files named (the logs of a failed run).
e2e_dump() {
    local file
    for file in "$@"; do
        echo "----- $file"
        if [[ -f $file ]]; then
            tail -n 60 "$file"
        else
            echo "(missing)"
        fi
    done
}
