#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), as many at a time as
# this machine has cores. Usage: scripts/fuzz.sh [SECONDS]
#   FUZZ_JOBS    targets run side by side (default: nproc)
#   BUILD_JOBS   parallel compile jobs (default: nproc)
#   FUZZ_TARGETS names to run (default: every fuzz_* the preset builds), e.g. "frame tcp"
#   FUZZ_FLAGS   further libFuzzer flags, after (and so above) the script's own
# Each target starts from its seed corpus in tests/fuzz/corpus/NAME, which is only read;
# new inputs go to build/fuzz/campaign/NAME/new, emptied at the start of every run, and a
# finding leaves its input in build/fuzz/campaign/NAME/ (crash-*, leak-*, timeout-*,
# oom-*). Any finding makes the script exit non-zero. Inputs worth keeping are folded into
# the seed corpus by hand, minimised:
#   build/fuzz/tests/fuzz/fuzz_NAME -merge=1 tests/fuzz/corpus/NAME build/fuzz/campaign/NAME/new
# A long run by hand is the same script with a long SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
fuzz_jobs=${FUZZ_JOBS:-$(nproc)}
build_jobs=${BUILD_JOBS:-$(nproc)}
all_targets=(frame tcp udp dns dhcp websocket session http hello options)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"
read -r -a extra_flags <<<"${FUZZ_FLAGS:-}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$build_jobs"

bin=$root/build/fuzz/tests/fuzz
campaign=$root/build/fuzz/campaign
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1

# One target: its log, its exit status beside it.
run_target() {
  local name=$1 dir=$campaign/$1
  rm -rf "$dir"
  mkdir -p "$dir/new"
  local status=0
  # A harness whose one input runs over 20 s is hung (the rigs give up waiting after 10 s);
  # frames are at most a few KiB, so longer inputs only slow the search down.
  "$bin/fuzz_$name" "$dir/new" "$root/tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/" -print_final_stats=1 "${extra_flags[@]}" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

echo "== fuzzing ${targets[*]}: ${seconds} s each, ${fuzz_jobs} at a time"
start=$SECONDS
running=0
for name in "${targets[@]}"; do
  if [[ ! -x $bin/fuzz_$name ]]; then
    echo "no such fuzz target: fuzz_$name" >&2
    exit 2
  fi
  if ((running >= fuzz_jobs)); then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

# The figures of one run: libFuzzer's final statistics and its last status line.
final_stat() { sed -n "s/^stat::$2: *//p" "$campaign/$1/log" | tail -n1; }
last_status() { grep -E '^#[0-9]+' "$campaign/$1/log" | tail -n1 | sed -n "s/.* $2: \([^ ]*\).*/\1/p"; }

failed=0
summary=()
for name in "${targets[@]}"; do
  dir=$campaign/$name
  status=$(cat "$dir/status")
  findings=$(find "$dir" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  result=ok
  if [[ $status != 0 || $findings != 0 ]]; then
    result="FAILED (exit $status, $findings findings)"
    failed=1
  fi
  execs=$(final_stat "$name" number_of_executed_units)
  rate=$(final_stat "$name" average_exec_per_sec)
  cov=$(last_status "$name" cov)
  ft=$(last_status "$name" ft)
  corp=$(last_status "$name" corp)
  echo "-- fuzz_$name: $result; executions ${execs:-?} (${rate:-?}/s), cov ${cov:-?}," \
    "ft ${ft:-?}, corpus ${corp:-?} (inputs/bytes), new inputs in $dir/new"
  if [[ $result != ok ]]; then
    grep -E -m1 -A12 'ERROR|SUMMARY|fuzz invariant|deadly signal|timeout' "$dir/log" || tail -n20 "$dir/log"
    find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' \) -printf "   input: %p (replay: fuzz_smoke_$name --run FILE)\n"
  fi
  summary+=("$(printf '%-10s %-6s %12s %8s %6s %6s %14s' "$name" "${result%% *}" \
    "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
done

echo "== fuzzing summary (${seconds} s per target, $((SECONDS - start)) s wall)"
printf '%-10s %-6s %12s %8s %6s %6s %14s\n' target result executions exec/s cov ft corpus
printf '%s\n' "${summary[@]}"
if ((failed)); then
  echo "== fuzzing FAILED: see the findings above"
else
  echo "== fuzzing passed: ${#targets[@]} targets, no findings"
fi
exit "$failed"
