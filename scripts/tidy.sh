#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the product sources (src/ and tools/),
# from the debug build's compile_commands.json, in parallel. Fails on any finding.
# Usage: scripts/tidy.sh [BUILD_DIR]   (default build/debug, configured beforehand)
#
# clang-tidy 16: clang 14 (Debian's default clang-tidy) cannot compile libstdc++ 12's
# <expected>, which the code uses throughout. Like the fuzz build (tests/fuzz/compiler.cmake)
# it is told that the compiler has C++20 concepts in full, which clang 16 implements as far
# as that header needs; and it gets -std=c++2b, its name for the C++23 that GCC is given.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
[[ -f $build/compile_commands.json ]] || { echo "tidy: no $build/compile_commands.json" >&2; exit 1; }
root=$(pwd)
run-clang-tidy-16 -quiet -p "$build" -j"${JOBS:-$(nproc)}" \
    -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
    -extra-arg=-Wno-builtin-macro-redefined \
    "^$root/(src|tools)/" > "$build/tidy.log" 2>&1 || {
    grep -E "(warning|error):" "$build/tidy.log" | sort -u >&2
    echo "tidy: findings above (full output in $build/tidy.log)" >&2
    exit 1
}
echo "tidy: ok"
