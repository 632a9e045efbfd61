#!/usr/bin/env bash
# End to end with the browser client: headless Chromium opens the demo page
# (clients/web/demo), which boots a Linux guest in v86 and connects its network card to the
# gateway through clients/web/bridge.js. The guest takes its lease, pings the gateway,
# resolves the test name through it and downloads 1 MiB from the test host, and its
# SHA-256 must match. The gateway runs with its default policy (no --allow-private): the
# test host is a public-looking address on lo in a fresh network namespace, named in that
# namespace's hosts file. The guest boots once with the windowed TCP and once with the
# stop-and-wait one (--tcp, in that order; --rounds N repeats the pair), and the 1 MiB
# download's time on the guest's clock is printed for each ("WEB-DOWNLOAD ..."), so that the
# two are compared under the same load. A screenshot of the page is kept in each run's folder,
# and with --capture a pcap file of every frame the page exchanged with the gateway.
#
# Usage: web_guest_e2e.sh --gateway BIN --nic ne2k|virtio --demo-build DIR --node-dir DIR --work DIR
#          [--rounds N] [--tcp "windowed stop-and-wait"] [--capture]
# DIR of --demo-build and --node-dir are prepared by web_setup.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly BOOT_BUDGET=330  # seconds inside the namespace for each boot
readonly UPLOAD_PORT=9000

inner=false capture=false
gateway="" nic="" demo_build="" node_dir="" work="" rounds=1 tcp_list="windowed stop-and-wait"
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --gateway) gateway=$2 && shift ;;
    --nic) nic=$2 && shift ;;
    --demo-build) demo_build=$2 && shift ;;
    --node-dir) node_dir=$2 && shift ;;
    --work) work=$2 && shift ;;
    --rounds) rounds=$2 && shift ;;
    --tcp) tcp_list=$2 && shift ;;
    --capture) capture=true ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $gateway && -n $nic && -n $demo_build && -n $node_dir && -n $work && $rounds =~ ^[1-9][0-9]*$ ]] ||
    e2e_fail "usage: web_guest_e2e.sh --gateway BIN --nic ne2k|virtio --demo-build DIR --node-dir DIR --work DIR [--rounds N] [--tcp LIST] [--capture]"
read -r -a tcps <<<"$tcp_list"
for tcp in "${tcps[@]}"; do
    [[ $tcp == windowed || $tcp == stop-and-wait ]] || e2e_fail "unknown TCP $tcp (windowed, stop-and-wait)"
done

if ! $inner; then
    e2e_demo_prepare "$gateway" "$demo_build" "$node_dir" "$work"
    e2e_run_inner "$((30 + BOOT_BUDGET * rounds * ${#tcps[@]}))" "$work/driver.log $work/gateway.err" \
        --gateway "$gateway" --nic "$nic" --demo-build "$demo_build" --node-dir "$node_dir" --work "$work" \
        --rounds "$rounds" --tcp "$tcp_list" $($capture && echo --capture)
fi

# ---- Inside the namespace ----------------------------------------------------------------
e2e_enter_namespace "$work"

mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
e2e_start_host_servers "$work" "$UPLOAD_PORT" "udp.$E2E_NAME" 203.0.113.7

e2e_start_gateway "$gateway" "$work"
gateway_pid=${E2E_PIDS[-1]}

# One boot per round and TCP, alternating, so that both see the same load on the machine.
failed=()
for ((round = 1; round <= rounds; round++)); do
    for tcp in "${tcps[@]}"; do
        run="$work/$tcp-$round"
        mkdir -p "$run"
        capture_args=()
        if $capture; then
            capture_args=(--capture "$run/frames.pcap")
        fi
        e2e_log "Chromium boots the demo guest in v86 with the $nic card, the $tcp TCP (round $round)"
        status=0
        HOME="$work" NODE_PATH="$node_dir/node_modules" timeout 320 node "$here/web/driver.mjs" \
            --gateway "ws://127.0.0.1:$E2E_GATEWAY_PORT/bridge" --token "$E2E_TOKEN" --nic "$nic" \
            --tcp "$tcp" --url "http://$E2E_NAME/big.bin" --sha256 "$big_sha" \
            --site "$here/../../clients/web" --build "$demo_build" "${capture_args[@]}" \
            --profile "$run/profile" --screenshot "$run/page.png" >"$run/driver.log" 2>&1 || status=$?
        grep -E '^(WEB-RESULT|WEB-TIMING|driver:|page error)' "$run/driver.log" || true
        ms=$(sed -n 's/^WEB-TIMING download-guest-clock //p' "$run/driver.log")
        echo "WEB-DOWNLOAD $nic $tcp round $round: 1 MiB in ${ms:-?} ms (guest clock)"
        e2e_log "screenshot: $run/page.png"
        e2e_require_gateway "$gateway_pid" "$work/gateway.err"
        if ((status != 0)); then
            e2e_dump "$run/driver.log" "$work/gateway.out" "$work/gateway.err" "$work/servers.log"
            failed+=("$tcp round $round")
        fi
    done
done
# The figure, reported and not enforced (speed is a figure, not a verdict): the median of
# each TCP's rounds and their ratio.
median_ms() {
    cat "$work"/"$1"-*/driver.log 2>/dev/null | sed -n 's/^WEB-TIMING download-guest-clock //p' |
        sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
if ((${#tcps[@]} == 2)); then
    a=$(median_ms "${tcps[0]}") b=$(median_ms "${tcps[1]}")
    if [[ -n $a && -n $b ]]; then
        echo "WEB-DOWNLOAD $nic median of $rounds: ${tcps[0]} $a ms, ${tcps[1]} $b ms," \
            "${tcps[1]} / ${tcps[0]} = $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
    fi
fi
if ((${#failed[@]})); then
    e2e_fail "the guest in Chromium did not pass every check (${failed[*]})"
fi
echo "PASSED: the v86 guest ($nic) in Chromium completed every check through the gateway, with each TCP"
