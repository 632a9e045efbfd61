#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the product sources (src/ and tools/),
# from the debug build's compile_commands.json, in parallel; then the naming check alone
# over the benchmarks and the tests (bench/, tests/), and the check of acronyms in names
# over all four, which clang-tidy cannot make. Fails on any finding.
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
clang_args=(-extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L
            -extra-arg=-Wno-builtin-macro-redefined)
failed=0

# tidy LOG ARGS...: one run-clang-tidy pass; its findings go to standard error.
tidy() {
    local log=$1
    shift
    run-clang-tidy-16 -quiet -p "$build" -j"${JOBS:-$(nproc)}" "${clang_args[@]}" "$@" \
        > "$log" 2>&1 || {
        grep -E "(warning|error):" "$log" | sort -u >&2
        echo "tidy: findings above (full output in $log)" >&2
        failed=1
    }
}

tidy "$build/tidy.log" "^$root/(src|tools)/"
# The other checks are written for product code; the tests and benchmarks follow the
# naming rule only. Headers of all four directories, so that a test's own header is seen.
tidy "$build/tidy-naming.log" -checks='-*,readability-identifier-naming' \
    -header-filter="/(src|tools|bench|tests)/" "^$root/(bench|tests)/"

# Acronyms: written in capitals inside a name (gatewayIP, connectUDP, parseIPv4) and in
# lower case as its first word (tcpRelay, ipv4Form), in every C++ file, the Windows-only
# ones included (they are not in the compile database). Comments, strings, #include lines
# and GoogleTest's test names (a sentence: TEST(Dns, AnswersAQuery)) are not names.
# Names that others gave (the Windows API) are allowed by name.
read -r -d '' acronymCheck <<'PERL' || true
my $acronyms = join "|", qw(Tcp Udp Ip Mac Dns Dhcp Arp Icmp Mss Http Url Uri Ws Tls Json Id
    Ttl Tos Ihl Cpu Utf Sha Rfc Ascii Qemu Nat Lan Vlan Mtu Rtt Eof Api Crlf);
my $capitals = uc $acronyms;
my %foreign = map { $_ => 1 } qw(GetCurrentProcessId dwProcessId);
my $bad = 0;
for my $file (@ARGV) {
    open my $in, "<", $file or die "$file: $!";
    my $text = do { local $/; <$in> };
    # Blank out what is not code, keeping the line breaks for the line numbers.
    $text =~ s{(//[^\n]*|/\*.*?\*/|^[ \t]*#[ \t]*include[^\n]*|R"([^(\s]*)\(.*?\)\2"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')}
              {(my $gap = $1) =~ s/[^\n]/ /g; $gap}gmse;
    $text =~ s{\b((?:TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(\s*\w+\s*,\s*\w+\s*\))}{" " x length $1}ge;
    my $line = 1;
    for my $piece (split /(\n)/, $text) {
        if ($piece eq "\n") {
            $line++;
            next;
        }
        while ($piece =~ /\b([A-Za-z_]\w*)/g) {
            my $name = $1;
            next if $foreign{$name} || $name =~ /^[A-Z0-9_]+$/;
            if ($name =~ /(?<=[a-z0-9])(?:$acronyms)(?![a-z])|Ipv[46]|IPV[46]|^ipV[46]/
                || $name =~ /^(?:$capitals)(?:[A-Z][a-z]|v[46])/) {
                print "$file:$line: $name: an acronym is written in capitals, or in lower case as the first word\n";
                $bad = 1;
            }
        }
    }
}
exit $bad;
PERL
mapfile -d '' sources < <(git ls-files -z 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' \
    'bench/*.cpp' 'bench/*.h' 'tests/*.cpp' 'tests/*.h')
perl -e "$acronymCheck" "${sources[@]}" >&2 || { echo "tidy: acronyms above" >&2; failed=1; }

[[ $failed == 0 ]] || exit 1
echo "tidy: ok"
