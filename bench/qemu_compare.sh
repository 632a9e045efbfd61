#!/usr/bin/env bash
# Run by hand, not by CI: compares builds of the gateway and the QEMU link with a real guest.
# One cycle boots the same test guest (tests/e2e/guest, its throughput mode: an 8 MiB download,
# an 8 MiB upload and 4 parallel downloads of 2 MiB, each --runs times) once through each build
# (its own gateway, its own link asking for the windowed TCP) and once on QEMU's user
# networking, all in one fresh network namespace, and records every round. Single cycles of
# one build move by tens of per cent, so a comparison takes several cycles with the order
# rotated (--rotate K starts the order at entry K) and is read from the pooled figures that
# --summary prints: per build and transfer the median of all its rounds divided by user
# networking's, and each cycle's own ratio.
#
# Usage (as root; pin it and hold the machine's measurement lock for one cycle at a time):
#   qemu_compare.sh --work DIR [--runs N] [--rotate K] [--trace|--dump] NAME=GATEWAY,LINK ...
#   qemu_compare.sh --work DIR --summary
# Rounds are appended to DIR/rounds.tsv (cycle, entry, transfer, round, microseconds); the
# guest image is built once into DIR/guest. --trace counts QEMU's system calls (strace -c) in
# each boot through a build, into DIR/cycle-K/NAME/qemu.strace: it slows the guest, so a
# traced cycle is for counting, not timing. --dump records every frame at the guest's card
# with the host's time (QEMU's filter-dump) into DIR/cycle-K/NAME/card.pcap, user networking
# included.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh"

readonly UPLOAD_PORT=9000
readonly FIRST_LINK_PORT=8800

inner=false summary=false trace=false dump=false
work="" runs=3 rotate=0 builds=()
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --summary) summary=true ;;
    --trace) trace=true ;;
    --dump) dump=true ;;
    --work) work=$2 && shift ;;
    --runs) runs=$2 && shift ;;
    --rotate) rotate=$2 && shift ;;
    *=*,*) builds+=("$1") ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $work ]] || e2e_fail "usage: qemu_compare.sh --work DIR [--runs N] [--rotate K] NAME=GATEWAY,LINK ..."

# Pools the rounds of every cycle: per entry and transfer the median of all rounds, and the
# ratio of each cycle's median to user networking's median in the same cycle.
if $summary; then
    awk -F'\t' '
        function median(list,   n, v, i, j, t) {
            n = split(list, v, " ")
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
                t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
            }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        {
            all[$2 SUBSEP $3] = all[$2 SUBSEP $3] " " $5
            cyc[$1 SUBSEP $2 SUBSEP $3] = cyc[$1 SUBSEP $2 SUBSEP $3] " " $5
            entries[$2] = 1; transfers[$3] = 1; cycles[$1] = 1
        }
        END {
            for (t in transfers) {
                ref = median(all["user-net" SUBSEP t])
                printf "%s (user-net %.3f s pooled)\n", t, ref / 1e6
                for (e in entries) {
                    if (e == "user-net") continue
                    line = ""; n = 0
                    for (c = 0; c < 1000; c++) {
                        if (!((c SUBSEP e SUBSEP t) in cyc)) continue
                        r = median(cyc[c SUBSEP e SUBSEP t]) / median(cyc[c SUBSEP "user-net" SUBSEP t])
                        line = line sprintf(" %.2f", r); n++
                    }
                    printf "  %-16s pooled %.2f  per cycle (%d):%s\n", e, median(all[e SUBSEP t]) / ref, n, line
                }
            }
        }' "$work/rounds.tsv"
    exit 0
fi
((${#builds[@]})) || e2e_fail "name at least one build as NAME=GATEWAY,LINK"
[[ $runs =~ ^[1-9]$ ]] || e2e_fail "--runs takes 1 to 9"
readonly GUEST_BUDGET=$((60 + runs * 60))

if ! $inner; then
    e2e_require_namespaces
    for build in "${builds[@]}"; do
        IFS=, read -r gateway link <<<"${build#*=}"
        [[ -x $gateway && -x $link ]] || e2e_fail "$build: binaries not built"
    done
    mkdir -p "$work"
    [[ -f $work/guest/initramfs.cpio.gz ]] || "$E2E_DIR/guest/build-guest.sh" "$work/guest" ||
        e2e_fail "could not build the guest image"
    args=(--work "$work" --runs "$runs" --rotate "$rotate")
    $trace && args+=(--trace)
    $dump && args+=(--dump)
    e2e_run_inner $((${#builds[@]} * GUEST_BUDGET + GUEST_BUDGET + 60)) "$work/cycle-$rotate/*/link.log" \
        "${args[@]}" "${builds[@]}"
fi

# ---- Inside the namespace ----------------------------------------------------------------
cycle="$work/cycle-$rotate"
rm -rf "$cycle"
mkdir -p "$cycle/www"
e2e_enter_namespace "$cycle"
head -c 8388608 /dev/urandom >"$cycle/www/dl8.bin"
head -c 2097152 /dev/urandom >"$cycle/www/dl2.bin"
dl_sha=$(sha256sum "$cycle/www/dl8.bin" | cut -d' ' -f1)
par_sha=$(sha256sum "$cycle/www/dl2.bin" | cut -d' ' -f1)
e2e_start_host_servers "$cycle" "$UPLOAD_PORT" unused.e2e.test 203.0.113.1
cmdline="console=ttyS0 quiet loglevel=1 panic=-1 e2e_mode=throughput e2e_host=$E2E_HOST"
cmdline+=" e2e_upload_port=$UPLOAD_PORT e2e_dl_sha=$dl_sha e2e_par_sha=$par_sha e2e_runs=$runs"

# Every build's gateway runs for the whole cycle, each on a port of its own.
declare -A gatewayPort gatewayToken linkBinary
names=()
i=0
for build in "${builds[@]}"; do
    name=${build%%=*}
    IFS=, read -r gateway link <<<"${build#*=}"
    names+=("$name")
    mkdir -p "$cycle/$name"
    port=$((E2E_GATEWAY_PORT + 1 + i))
    e2e_background "$gateway" --port "$port" >"$cycle/$name/gateway.out" 2>"$cycle/$name/gateway.err"
    e2e_wait_for_line "$cycle/$name/gateway.out" '^Connection token: [0-9a-f]{32}$' 15 ||
        e2e_fail "$name: the gateway printed no connection token"
    gatewayPort[$name]=$port
    gatewayToken[$name]=$(sed -n 's/^Connection token: \([0-9a-f]\{32\}\)$/\1/p' "$cycle/$name/gateway.out")
    linkBinary[$name]=$link
    i=$((i + 1))
done
names+=(user-net)
order=()
for ((j = 0; j < ${#names[@]}; j++)); do
    order+=("${names[(j + rotate) % ${#names[@]}]}")
done

boot=0
for name in "${order[@]}"; do
    dir="$cycle/$name"
    mkdir -p "$dir"
    netdev="user,id=net0"
    link_pid=""
    if [[ $name != user-net ]]; then
        linkPort=$((FIRST_LINK_PORT + boot))
        # shellcheck disable=SC2034 # the token e2e_start_link gives the link
        E2E_TOKEN=${gatewayToken[$name]}
        e2e_start_link "${linkBinary[$name]}" "$dir/link.log" "$linkPort" \
            "ws://127.0.0.1:${gatewayPort[$name]}/bridge"
        link_pid=${E2E_PIDS[-1]}
        netdev=$(e2e_qemu_stream_netdev "$linkPort")
    fi
    e2e_log "cycle $rotate: $name"
    e2e_qemu_command "$GUEST_BUDGET" "$work/guest" "$cmdline" "$netdev"
    if $dump; then
        E2E_QEMU+=(-object "filter-dump,id=card,netdev=net0,file=$dir/card.pcap")
    fi
    if $trace && [[ $name != user-net ]]; then
        E2E_QEMU=(strace -f -c -o "$dir/qemu.strace" "${E2E_QEMU[@]}")
    fi
    "${E2E_QEMU[@]}" </dev/null >"$dir/console.raw" 2>"$dir/qemu.err" || true
    tr -d '\r' <"$dir/console.raw" | grep -a -o -E 'E2E-TIME .*$' >"$dir/times.txt" || true
    if grep -q ' bad' "$dir/times.txt" || ! grep -q ' ok' "$dir/times.txt"; then
        e2e_log "$name: a transfer failed or none ran: $(head -n 1 "$dir/times.txt")"
    fi
    if [[ -n $link_pid ]]; then
        e2e_wait_for_line "$dir/link.log" 'QEMU closed the link' 5 || true
        kill "$link_pid" 2>/dev/null || true
        wait "$link_pid" 2>/dev/null || true
    fi
    awk -v c="$rotate" -v e="$name" '$5 == "ok" { printf "%s\t%s\t%s\t%s\t%s\n", c, e, $2, $3, $4 }' \
        "$dir/times.txt" >>"$work/rounds.tsv"
    boot=$((boot + 1))
done
rm -rf "$cycle/www"
