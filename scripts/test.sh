#!/usr/bin/env bash
# Installs what is missing, checks the source format, builds every configuration once and
# runs every test:
#   1. the debug build (AddressSanitizer and UndefinedBehaviorSanitizer): clang-tidy over the
#      product sources (scripts/tidy.sh); unit, process-level and end-to-end tests; then
#      every libFuzzer target for 60 s (scripts/fuzz.sh: clang, both sanitizers); then the
#      concurrency tests under ThreadSanitizer;
#   2. the release build (the shipped programs, the benchmarks and the load tool, not the
#      tests, which the debug, ThreadSanitizer and Windows builds compile): a short smoke run
#      of every benchmark and of the load tool;
#   3. the 64-bit Windows build, cross-compiled, with the unit, process-level and end-to-end
#      tests under Wine;
#   4. the release archives (scripts/package.sh), built twice and compared byte for byte.
#
# The test stages spend much of their time waiting on guests, so the work that only
# computes runs beside them in the background at idle priority (SCHED_IDLE: it gets only
# the processor time that the tests leave): clang-tidy and the fuzz, ThreadSanitizer and
# release builds beside the debug tests, the Windows build beside the ThreadSanitizer tests,
# the release archives beside the Windows tests. Its output is shown, and its failure fails
# the run, when the next stage that needs it begins. The fuzz campaign and the benchmark
# smoke run never share the processors with anything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test
jobs=$(nproc)
# The release build makes what this run uses of it: the benchmarks, the load tool and the
# gateway that one Windows end-to-end test links to. The tests it would compile as well run
# in the other builds, where they compile with the same warnings as errors.
release_configure=(cmake --preset release -DVESKAR_TESTS=OFF)

# background NAME FUNCTION: runs FUNCTION in a subshell at idle priority, its output to
# build/ci/NAME.log. collect: waits for it, shows that output and stops the run on a failure.
background_name="" background_pid=""
background() {
  background_name=$1
  mkdir -p build/ci
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null
    "$2"
  ) >"build/ci/$1.log" 2>&1 &
  background_pid=$!
}
collect() {
  [[ -n $background_pid ]] || return 0
  local status=0
  wait "$background_pid" || status=$?
  echo "== $background_name (run in the background; its output follows)"
  cat "build/ci/$background_name.log"
  background_pid=""
  if ((status != 0)); then
    echo "test.sh: $background_name failed (exit status $status)" >&2
    exit "$status"
  fi
}
# On the way out with a stage still in the background (a foreground stage failed): end it,
# its compilers and test programs too.
end_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    end_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}
trap 'if [[ -n $background_pid ]]; then end_tree "$background_pid"; fi' EXIT

echo "== source format"
scripts/check-format.sh

echo "== debug build and tests"
cmake --preset debug
cmake --build --preset debug -j"$jobs"
compile_ahead() {
  echo "== clang-tidy"
  JOBS=$jobs scripts/tidy.sh
  echo "== fuzz, thread sanitizer and release builds"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$jobs"
  cmake --preset tsan
  cmake --build --preset tsan -j"$jobs"
  "${release_configure[@]}"
  cmake --build --preset release -j"$jobs"
}
background clang-tidy-and-builds compile_ahead
ctest --preset debug -j"$jobs"
collect

echo "== fuzzing"
BUILD_JOBS=$jobs scripts/fuzz.sh 60

# The Linux gateway that one Windows end-to-end test links to: the release build's.
windows_build() {
  scripts/setup.sh windows
  cmake --preset windows -DVESKAR_E2E_GATEWAY="$root/build/release/veskar-gateway"
  cmake --build --preset windows -j"$jobs"
}
background windows-build windows_build
echo "== thread sanitizer"
JOBS=$jobs scripts/test-tsan.sh

echo "== release build and benchmark smoke run"
"${release_configure[@]}"
cmake --build --preset release -j"$jobs"
collect
if [[ -x scripts/bench-smoke.sh ]]; then
  scripts/bench-smoke.sh build/release
fi

package_check() {
  JOBS=$jobs scripts/package.sh --check
}
scripts/setup.sh package  # not in the background: one apt-get at a time
background release-archives package_check
echo "== windows build and tests under Wine"
JOBS=$jobs LINUX_GATEWAY=build/release/veskar-gateway scripts/test-windows.sh

echo "== release archives, built twice and compared"
collect

echo "== release archives end to end, unpacked as a user would"
scripts/test-kit.sh
