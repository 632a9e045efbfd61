#!/usr/bin/env bash
# Throughput with a real Linux guest: the same QEMU guest (software emulation) times an
# 8 MiB download, an 8 MiB upload and 4 parallel downloads of 2 MiB three ways in one run:
#   windowed       through veskar-qemu-link and the gateway, the link asking for the
#                  windowed TCP (its default);
#   stop-and-wait  the same with --stop-and-wait: the gateway's basic TCP;
#   user-net       QEMU's own user networking (-netdev user), no gateway: the reference.
# Every byte is checked (digests both ways). It prints the three side by side with the ratios
# to user-net; the windowed targets (download at most 1.3 x, upload at most 0.8 x, 4 parallel
# downloads at most 3 x user-net) are reported, not enforced: speed is a figure, not a test
# verdict. Everything runs in a fresh network namespace with only loopback, where
# 198.51.100.1 (a public-looking address on lo) plays the internet.
#
# Usage: qemu_throughput_e2e.sh --gateway BIN --link BIN --work DIR [--runs N]
#   --runs N   timed runs of each transfer per configuration (default 1); the table shows
#              the median of the N.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly LINK_PORT=8766
readonly UPLOAD_PORT=9000
readonly CONFIGS=(windowed stop-and-wait user-net)
readonly TRANSFERS=(download upload parallel)

inner=false
gateway="" link="" work="" runs=1
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --link) link=$2 && shift ;;
    --work) work=$2 && shift ;;
    --runs) runs=$2 && shift ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $link && -n $work ]] ||
    e2e_fail "usage: qemu_throughput_e2e.sh --gateway BIN --link BIN --work DIR [--runs N]"
[[ $runs =~ ^[1-9][0-9]?$ ]] || e2e_fail "--runs takes 1 to 99"
# Each boot gets this long; the stop-and-wait run is the slowest (about 10 s per round).
readonly GUEST_BUDGET=$((60 + runs * 60))
readonly RUN_BUDGET=$((3 * GUEST_BUDGET + 60))

if ! $inner; then
    e2e_qemu_prepare "$gateway" "$link" "$work"
    e2e_run_inner "$RUN_BUDGET" "$work/*/console.log $work/*/link.log $work/gateway.err" \
        --gateway "$gateway" --link "$link" --work "$work" --runs "$runs"
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work"
started=$(date +%s)

mkdir -p "$work/www"
head -c 8388608 /dev/urandom >"$work/www/dl8.bin"
head -c 2097152 /dev/urandom >"$work/www/dl2.bin"
dl_sha=$(sha256sum "$work/www/dl8.bin" | cut -d' ' -f1)
par_sha=$(sha256sum "$work/www/dl2.bin" | cut -d' ' -f1)

e2e_start_host_servers "$work" "$UPLOAD_PORT" unused.e2e.test 203.0.113.1
e2e_start_gateway "$gateway" "$work"
gateway_pid=${E2E_PIDS[-1]}

stream_netdev=$(e2e_qemu_stream_netdev "$LINK_PORT")
cmdline="console=ttyS0 quiet loglevel=1 panic=-1 e2e_mode=throughput e2e_host=$E2E_HOST"
cmdline+=" e2e_upload_port=$UPLOAD_PORT e2e_dl_sha=$dl_sha e2e_par_sha=$par_sha e2e_runs=$runs"

failures=()

# One boot of the guest in configuration $1; its results land in $work/$1/times.txt.
boot() {
    local config=$1 dir="$work/$1" netdev=$stream_netdev link_pid=""
    mkdir -p "$dir"
    if [[ $config == user-net ]]; then
        netdev="user,id=net0"
    else
        local ask=()
        [[ $config == stop-and-wait ]] && ask=(--stop-and-wait)
        e2e_start_link "$link" "$dir/link.log" "$LINK_PORT" "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" \
            "${ask[@]}"
        link_pid=${E2E_PIDS[-1]}
    fi
    e2e_log "$config: booting the guest (up to $GUEST_BUDGET s)"
    e2e_boot_guest "$GUEST_BUDGET" "$work/guest" "$cmdline" "$netdev" "$dir"
    grep '^E2E-TIME ' "$dir/results.txt" >"$dir/times.txt" || true
    e2e_log "$config: guest ended (QEMU status $E2E_QEMU_STATUS)"
    e2e_check_guest_ended "$dir" "$config: "
    if grep -q ' bad' "$dir/times.txt"; then
        failures+=("$config: a transfer lost or changed bytes: $(grep ' bad' "$dir/times.txt" | head -n 1)")
    fi
    if [[ -n $link_pid ]]; then
        # The link keeps serving after QEMU has gone: once it has said so, it is stopped, so
        # that the next configuration's link can listen on the same port.
        e2e_wait_for_line "$dir/link.log" 'QEMU closed the link' 5 || true
        kill "$link_pid" 2>/dev/null || true
        wait "$link_pid" 2>/dev/null || true
        sed -n 's/^veskar-qemu-link: TCP towards the guest: /  link: /p' "$dir/link.log"
    fi
}

for config in "${CONFIGS[@]}"; do
    boot "$config"
done
grep -q 'TCP towards the guest: windowed (granted)' "$work/windowed/link.log" ||
    failures+=("the gateway did not grant the windowed TCP: $(grep 'TCP towards' "$work/windowed/link.log")")
grep -q 'TCP towards the guest: stop-and-wait (not asked' "$work/stop-and-wait/link.log" ||
    failures+=("the --stop-and-wait link did not say so")

# The median, in seconds, of the runs of transfer $2 in configuration $1; empty if none.
median_s() {
    grep "^E2E-TIME $2 " "$work/$1/times.txt" 2>/dev/null | grep ' ok' | cut -d' ' -f4 | sort -n |
        awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1e6 }'
}
ratio() {
    [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b }'
}
declare -A target=([download]=1.3 [upload]=0.8 [parallel]=3)
declare -A label=([download]="download 8 MiB" [upload]="upload 8 MiB" [parallel]="4 parallel downloads of 2 MiB")
{
    echo "Throughput, guest clock, median of $runs run(s) each, seconds (ratio to user-net):"
    printf '  %-31s %-16s %-16s %-9s %s\n' "" windowed stop-and-wait user-net "windowed target"
    for t in "${TRANSFERS[@]}"; do
        w=$(median_s windowed "$t")
        s=$(median_s stop-and-wait "$t")
        u=$(median_s user-net "$t")
        rw=$(ratio "$w" "$u")
        rs=$(ratio "$s" "$u")
        verdict="missed"
        [[ -n $rw ]] && awk -v r="$rw" -v m="${target[$t]}" 'BEGIN { exit !(r <= m) }' && verdict="met"
        printf '  %-31s %-16s %-16s %-9s <= %s x: %s\n' "${label[$t]}" "${w:-?} (${rw:-?})" \
            "${s:-?} (${rs:-?})" "${u:-?}" "${target[$t]}" "$verdict"
    done
} | tee "$work/table.txt"

e2e_check_gateway "$gateway_pid" "$work/gateway.err"
echo "The whole run took $(($(date +%s) - started)) s inside the namespace"

dumps=()
for config in "${CONFIGS[@]}"; do
    dumps+=("$work/$config/console.log" "$work/$config/link.log")
done
e2e_finish "${dumps[@]}" "$work/gateway.err" "$work/servers.log"
echo "PASSED: every transfer arrived intact in all three configurations"
