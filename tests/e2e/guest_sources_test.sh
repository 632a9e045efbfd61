#!/usr/bin/env bash
# scripts/guest-sources.sh with small package files made here and a stand-in apt-get on
# PATH, so that nothing is downloaded: which source packages, at which versions, binary
# packages name (and which fields are refused), and when the cache is trusted, repaired or
# refused.
#
# Usage: guest_sources_test.sh [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$here/../../scripts/guest-sources.sh
work=${1:-$(mktemp -d)}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
failures=0

fail() {
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
}

# deb NAME VERSION [FIELD: VALUE]...: a package file with that control data.
deb() {
    local name=$1 version=$2 dir
    shift 2
    dir=$(mktemp -d "$work/pkg.XXXXXX")
    mkdir -p "$dir/DEBIAN"
    {
        echo "Package: $name"
        echo "Version: $version"
        echo "Architecture: all"
        echo "Maintainer: Test <test@example.invalid>"
        echo "Description: test package"
        local field
        for field in "$@"; do echo "$field"; done
    } >"$dir/DEBIAN/control"
    dpkg-deb -Zgzip --build "$dir" "$dir.deb" >/dev/null
    echo "$dir.deb"
}

# ---- Which sources ----------------------------------------------------------------------
# name | control fields (";"-separated) | expected --list output ("|" between lines)
list_cases=(
    "no Source field|foo 1.0-1|foo 1.0-1"
    "Source names the package|foo 1.0-1;Source: bar|bar 1.0-1"
    "binary-only rebuild|busybox-static 1:1.35.0-4+b1;Source: busybox (1:1.35.0-4)|busybox 1:1.35.0-4"
    "Built-Using, two entries|busybox-static 1:1.35.0-4;Source: busybox;Built-Using: glibc (= 2.36-9+deb12u14), gcc-12 (= 12.2.0-14)|busybox 1:1.35.0-4|gcc-12 12.2.0-14|glibc 2.36-9+deb12u14"
)
for case in "${list_cases[@]}"; do
    IFS="|" read -r title control _ <<<"$case"
    expected=${case#"$title|$control|"}
    IFS=';' read -r -a fields <<<"$control"
    read -r name version <<<"${fields[0]}"
    file=$(deb "$name" "$version" "${fields[@]:1}")
    got=$("$tool" --list "$file" 2>&1 | paste -sd'|') || true
    [[ $got == "$expected" ]] || fail "--list, $title: got '$got', expected '$expected'"
done

# Two packages of one source name it once, sorted with the rest.
a=$(deb linux-image-a 6.1-1 "Source: linux")
b=$(deb linux-headers-a 6.1-1 "Source: linux")
c=$(deb seabios 1.16-1)
got=$("$tool" --list "$c" "$a" "$b" | paste -sd'|')
[[ $got == "linux 6.1-1|seabios 1.16-1" ]] || fail "--list of three packages, two of one source: got '$got'"

# Fields that do not name one exact version are refused, not guessed at.
# name | control fields | words of the expected error
refused_cases=(
    "Built-Using without an exact version|foo 1.0;Built-Using: glibc (>= 2.36)|Built-Using entry that is not understood"
    "Source with a broken version|foo 1.0;Source: bar (1.0|Source field that is not understood"
)
for case in "${refused_cases[@]}"; do
    IFS='|' read -r title control expected <<<"$case"
    IFS=';' read -r -a fields <<<"$control"
    read -r name version <<<"${fields[0]}"
    file=$(deb "$name" "$version" "${fields[@]:1}")
    status=0
    got=$("$tool" --list "$file" 2>&1) || status=$?
    ((status != 0)) || fail "$title: accepted, printed '$got'"
    [[ $got == *"$expected"* ]] || fail "$title: the error '$got' does not say '$expected'"
done
status=0
"$tool" --list "$work/missing.deb" >/dev/null 2>&1 || status=$?
((status != 0)) || fail "a missing package file was accepted"

# ---- The cache --------------------------------------------------------------------------
# The source package foo 1:1.0-1 of two files, its .dsc listing their SHA-256 sums; "good"
# holds it as the archive has it.
good=$work/good
mkdir -p "$good"
printf 'original source\n' >"$good/foo_1.0.orig.tar.gz"
printf 'packaging\n' >"$good/foo_1.0-1.debian.tar.xz"
{
    echo "Format: 3.0 (quilt)"
    echo "Source: foo"
    echo "Version: 1:1.0-1"
    echo "Checksums-Sha256:"
    for file in foo_1.0.orig.tar.gz foo_1.0-1.debian.tar.xz; do
        echo " $(sha256sum "$good/$file" | cut -d' ' -f1) $(stat -c %s "$good/$file") $file"
    done
    echo "Files:"
    for file in foo_1.0.orig.tar.gz foo_1.0-1.debian.tar.xz; do
        echo " $(md5sum "$good/$file" | cut -d' ' -f1) $(stat -c %s "$good/$file") $file"
    done
} >"$good/foo_1.0-1.dsc"
bad=$work/bad
cp -r "$good" "$bad"
printf 'tampered\n' >"$bad/foo_1.0.orig.tar.gz"
foo=$(deb foo-bin 1:1.0-1+b1 "Source: foo (1:1.0-1)")

# The stand-in apt-get: writes down its arguments; "source" puts the files of
# $STUB_FILES into the current folder and ends with $STUB_STATUS.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'EOS'
#!/bin/sh
printf '%s\n' "$*" >>"$STUB_LOG"
for arg in "$@"; do
    if [ "$arg" = source ]; then
        [ -n "$STUB_FILES" ] && cp "$STUB_FILES"/* .
        exit "$STUB_STATUS"
    fi
done
exit 0
EOS
chmod 755 "$work/bin/apt-get"

# run CACHE_STATE STUB_FILES STUB_STATUS: guest-sources.sh with a cache that is empty
# ("empty"), complete ("good") or has a changed file ("bad").
run() {
    local state=$1 cache=$work/cache out=$work/out
    rm -rf "$cache" "$out" "$work/apt.log"
    mkdir -p "$cache/sources"
    if [[ $state != empty ]]; then
        cp -r "$work/$state" "$cache/sources/foo_1%3a1.0-1"
    fi
    : >"$work/apt.log"
    PATH="$work/bin:$PATH" STUB_LOG=$work/apt.log STUB_FILES=$2 STUB_STATUS=$3 \
        "$tool" --cache "$cache" --out "$out" "$foo" >"$work/run.out" 2>&1
}

# cache | what apt-get source gives | its status | expected: ok or the error's words |
# whether apt-get source is called
cache_cases=(
    "good|||ok|no"
    "empty|$good|0|ok|yes"
    "bad|$good|0|ok|yes"
    "empty|$bad|0|do not match the SHA-256 sums|yes"
    "bad||100|apt-get source foo=1:1.0-1 failed|yes"
)
for case in "${cache_cases[@]}"; do
    IFS='|' read -r state files status expected called <<<"$case"
    title="cache $state, apt-get source giving '${files##*/}' with status ${status:-none}"
    result=0
    run "$state" "$files" "${status:-1}" || result=$?
    if grep -q -- "source --download-only -qq foo=1:1.0-1" "$work/apt.log"; then
        [[ $called == yes ]] || fail "$title: apt-get source was called"
    else
        [[ $called == no ]] || fail "$title: apt-get source was not called"
    fi
    if [[ $expected == ok ]]; then
        if ((result != 0)); then
            fail "$title: failed: $(cat "$work/run.out")"
            continue
        fi
        for file in foo_1.0-1.dsc foo_1.0.orig.tar.gz foo_1.0-1.debian.tar.xz; do
            cmp -s "$good/$file" "$work/out/$file" || fail "$title: $file is not the archive's in --out"
            cmp -s "$good/$file" "$work/cache/sources/foo_1%3a1.0-1/$file" || fail "$title: $file is not the archive's in the cache"
        done
    else
        ((result != 0)) || fail "$title: succeeded"
        grep -q -- "$expected" "$work/run.out" || fail "$title: the error '$(cat "$work/run.out")' does not say '$expected'"
        [[ ! -e $work/out/foo_1.0.orig.tar.gz ]] || fail "$title: a file reached --out"
        compgen -G "$work/cache/sources/.download.*" >/dev/null && fail "$title: a download folder was left behind"
    fi
done

if ((failures)); then
    echo "guest_sources_test: $failures failures" >&2
    exit 1
fi
echo "guest_sources_test: passed"
