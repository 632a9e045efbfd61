#!/usr/bin/env bash
# Proves that the performance tools work, without measuring anything: runs every
# microbenchmark very briefly and the load tool with tiny counts. Builds nothing itself.
# Usage: scripts/bench-smoke.sh BUILD_DIR   (a build with the bench targets)
set -euo pipefail
build=${1:?usage: scripts/bench-smoke.sh BUILD_DIR}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

step() {
    local name=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "bench-smoke: $name FAILED" >&2
        exit 1
    fi
    echo "bench-smoke: $name ok"
}

core_bench="$build/bench/veskar_core_bench"
[[ -x $core_bench ]] || { echo "bench-smoke: missing $core_bench" >&2; exit 1; }
step microbenchmarks "$core_bench" --benchmark_min_time=0.01

load="$build/bench/veskar-load"
[[ -x $load ]] || { echo "bench-smoke: missing $load" >&2; exit 1; }
step "load tool" "$load" --pings 20 --warmup 5 --tcp-bytes 200000 --bare-trips 20 \
    --clients 8 --client-pings 2 --workers 2 --cycles 5
step "load tool against the bare socket references" "$load" --sections ping,tcp --pings 20 \
    --warmup 5 --tcp-bytes 200000 --bare-trips 20 --bare "$build/bench/veskar-bare-net"
if command -v valgrind >/dev/null; then
    step "load tool under callgrind" "$load" --sections callgrind --callgrind-pings 5,10 --callgrind-repeat 1
else
    echo "bench-smoke: no valgrind, callgrind section skipped"
fi
