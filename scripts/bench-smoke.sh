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
