#!/usr/bin/env bash
# Builds the gateway and the concurrency tests with ThreadSanitizer (presets tsan) and runs
# the tests labelled `concurrency`. Any report fails the run, the gateway processes that the
# process tests start included: those leave a stop with _Exit, so a report's exit status can
# be lost, and every report therefore goes to a file in build/tsan/tsan-reports as well;
# the run fails if one appears.
# Usage: scripts/test-tsan.sh [extra ctest arguments, e.g. --repeat until-fail:3]
# JOBS sets the parallelism of the build and the tests (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

cmake --preset tsan
cmake --build --preset tsan -j"$jobs"

reports=$PWD/build/tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4\
 suppressions=$PWD/tests/tsan.supp log_path=$reports/report"

# gcc's ThreadSanitizer runtime expects the address layout of older kernels and stops with
# "unexpected memory mapping" where the kernel randomises mappings more widely; without
# address randomisation it runs. One of the test executables tells which case this is.
run=()
probe=build/tsan/tests/unit/platform/platform_test
if ! out=$(TSAN_OPTIONS="${TSAN_OPTIONS/log_path=*/}" "$probe" --gtest_list_tests 2>&1); then
  if [[ $out != *"unexpected memory mapping"* ]]; then
    printf '%s\n' "$out" >&2
    echo "tsan: $probe does not start" >&2
    exit 1
  fi
  echo "tsan: the runtime does not start with address randomisation; running under setarch -R"
  run=(setarch "$(uname -m)" -R)
fi

status=0
"${run[@]}" ctest --preset tsan -L concurrency -j"$jobs" "$@" || status=$?

shopt -s nullglob
found=("$reports"/report*)
if ((${#found[@]} > 0)); then
  for file in "${found[@]}"; do
    echo "==== $file"
    cat "$file"
  done
  echo "tsan: ${#found[@]} process(es) reported; see above" >&2
  exit 1
fi
if ((status != 0)); then
  echo "tsan: tests failed" >&2
  exit "$status"
fi
echo "tsan: no reports"
