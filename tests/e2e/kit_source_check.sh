#!/usr/bin/env bash
# The source archive against a release archive: every source package that the archive's
# THIRD-PARTY.txt names for the demo guest is in the source archive at exactly that
# version, its .dsc with every file that it lists, each matching its SHA-256 there.
#
# Usage: kit_source_check.sh --archive ZIP|TAR.GZ --sources TAR --work DIR
set -euo pipefail

fail() {
    echo "kit_source_check: $1" >&2
    exit 1
}

archive="" sources="" work=""
while (($#)); do
    case $1 in
    --archive) archive=$2 && shift ;;
    --sources) sources=$2 && shift ;;
    --work) work=$2 && shift ;;
    *) fail "unknown argument $1" ;;
    esac
    shift
done
[[ -f $archive && -f $sources && -n $work ]] ||
    fail "usage: kit_source_check.sh --archive ZIP|TAR.GZ --sources TAR --work DIR"
rm -rf "$work"
mkdir -p "$work/sources"
tar -xf "$sources" -C "$work/sources"
debian=$(find "$work/sources" -mindepth 2 -maxdepth 2 -type d -name debian)
[[ -d $debian ]] || fail "$(basename "$sources") has no debian/ folder"

if [[ $archive == *.zip ]]; then
    notices=$(unzip -p "$archive" '*/THIRD-PARTY.txt' | tr -d '\r')
else
    notices=$(tar -xzOf "$archive" --wildcards '*/THIRD-PARTY.txt')
fi
named=$(sed -n 's/^ *\(Compiled in: source\|Source\) package \([^ ]*\) \([^ ,]*\),.*/\2 \3/p' <<<"$notices")
[[ -n $named ]] || fail "THIRD-PARTY.txt of $(basename "$archive") names no source package of the guest"
grep -q "$(basename "$sources")" <<<"$notices" ||
    fail "THIRD-PARTY.txt of $(basename "$archive") does not say where the source is ($(basename "$sources"))"

while read -r name version; do
    dsc=$debian/${name}_${version#*:}.dsc
    [[ -f $dsc ]] || fail "$name $version is named but $(basename "$dsc") is not in the source archive"
    listed=$(awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $1 "  " $3; next } { on = 0 }' "$dsc")
    [[ -n $listed ]] || fail "$(basename "$dsc") lists no files"
    (cd "$debian" && sha256sum --quiet --strict -c <<<"$listed") ||
        fail "the files of $(basename "$dsc") in the source archive do not match it"
done <<<"$named"
echo "kit_source_check: $(basename "$archive"): the source packages named, all in $(basename "$sources") and intact: $(cut -d" " -f1 <<<"$named" | paste -sd" ")"
