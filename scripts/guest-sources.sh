#!/usr/bin/env bash
# Collects the Debian source packages that shipped binary packages were built from: the
# source named by each package's Source field (the package's own name and version when it
# has none) and every package of its Built-Using field (what was compiled in, such as the
# C library of a static program), each at exactly the version given there.
#
# A source package is its .dsc and the files that the .dsc lists. They are kept in
# CACHE/sources and downloaded only when missing there or when a file no longer matches
# its SHA-256 in the .dsc, with `apt-get source --download-only` from the deb-src form of
# the machine's Debian archive (the deb lines of /etc/apt/sources.list and
# /etc/apt/sources.list.d/*.sources, with their keyrings), through an apt state of its own
# in CACHE/apt: the machine's apt configuration is left as it is.
#
# Usage: scripts/guest-sources.sh --list DEB...
#          prints "SOURCE VERSION" for every source package, sorted, once each
#        scripts/guest-sources.sh --cache DIR --out DIR DEB...
#          puts the files of every source package into DIR of --out (hard links to the cache
#          where possible); says what it downloaded and how long that took
set -euo pipefail

fail() {
    echo "guest-sources: $1" >&2
    exit 1
}

list=false cache="" out=""
while (($#)); do
    case $1 in
    --list) list=true ;;
    --cache) cache=${2:?} && shift ;;
    --out) out=${2:?} && shift ;;
    --) shift && break ;;
    -*) fail "unknown option $1" ;;
    *) break ;;
    esac
    shift
done
(($#)) || fail "usage: guest-sources.sh --list DEB... | --cache DIR --out DIR DEB..."
$list || [[ -n $cache && -n $out ]] || fail "--cache and --out are needed unless --list is given"

# "SOURCE VERSION" lines of one binary package.
sources_of() {
    local deb=$1 package version source built_using
    [[ -f $deb ]] || fail "no package file $deb"
    package=$(dpkg-deb -f "$deb" Package) || fail "$deb is not a Debian package"
    version=$(dpkg-deb -f "$deb" Version)
    source=$(dpkg-deb -f "$deb" Source)
    built_using=$(dpkg-deb -f "$deb" Built-Using)
    [[ -n $package && -n $version ]] || fail "$deb names no package or version"
    # "Source: NAME" or "Source: NAME (VERSION)"; a binary-only rebuild (+bN) says the
    # version of the source it was rebuilt from this way.
    if [[ -z $source ]]; then
        echo "$package $version"
    elif [[ $source =~ ^([a-z0-9][a-z0-9.+-]+)\ \(([^\ \)]+)\)$ ]]; then
        echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    elif [[ $source =~ ^[a-z0-9][a-z0-9.+-]+$ ]]; then
        echo "$source $version"
    else
        fail "$deb has a Source field that is not understood: $source"
    fi
    # "Built-Using: NAME (= VERSION), NAME (= VERSION)"
    local entry
    local -a entries
    IFS=',' read -r -a entries <<<"$built_using"
    for entry in "${entries[@]}"; do
        entry=$(echo "$entry" | xargs)
        [[ -z $entry ]] && continue
        [[ $entry =~ ^([a-z0-9][a-z0-9.+-]+)\ \(=\ ([^\ \)]+)\)$ ]] ||
            fail "$deb has a Built-Using entry that is not understood: $entry"
        echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    done
}

wanted=$(for deb in "$@"; do sources_of "$deb"; done | LC_ALL=C sort -u)
if $list; then
    echo "$wanted"
    exit 0
fi

# The .dsc of NAME at VERSION: file names carry the version without its epoch.
dsc_name() {
    local version=${2#*:}
    echo "${1}_${version}.dsc"
}

# The files that a .dsc lists, as "SHA256 NAME" lines.
dsc_files() {
    awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $1, $3; next } { on = 0 }' "$1"
}

# Whether DIR holds the complete, intact source package of the .dsc $2.
complete() {
    local dir=$1 dsc=$1/$2 listed
    [[ -f $dsc ]] || return 1
    listed=$(dsc_files "$dsc")
    [[ -n $listed ]] || return 1
    (cd "$dir" && sha256sum --status --strict -c <<<"${listed// /  }") 2>/dev/null
}

apt_ready=false
apt_opts=()
# An apt of its own whose sources are the deb-src form of the machine's Debian archive.
prepare_apt() {
    $apt_ready && return 0
    local state=$cache/apt
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d"
    : >"$state/sources.list"
    if [[ -f /etc/apt/sources.list ]]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$state/sources.list"
    fi
    rm -f "$state/sources.list.d/"*.sources
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        # deb822 stanzas: "Types: deb" becomes "Types: deb-src" (a stanza that has both
        # keeps one deb-src).
        sed -E 's/^Types:.*$/Types: deb-src/' "$file" >"$state/sources.list.d/$(basename "$file")"
    done
    if [[ ! -s $state/sources.list ]] && ! compgen -G "$state/sources.list.d/*.sources" >/dev/null; then
        fail "the machine configures no Debian archive in /etc/apt/sources.list{,.d/*.sources}"
    fi
    apt_opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/sources.list.d"
        -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
    # apt's download user may not write into the cache; its own user can.
    if [[ $(id -u) == 0 ]]; then
        apt_opts+=(-o "APT::Sandbox::User=root")
    fi
    echo "guest-sources: apt-get update of the deb-src indices" >&2
    apt-get "${apt_opts[@]}" update -qq >&2 || fail "apt-get update of the deb-src indices failed (is deb-src of the archive reachable?)"
    apt_ready=true
}

mkdir -p "$cache/sources" "$out"
cache=$(cd "$cache" && pwd)
out=$(cd "$out" && pwd)
started=$SECONDS
fetched=()
while read -r name version; do
    dir=$cache/sources/${name}_${version//:/%3a}
    dsc=$(dsc_name "$name" "$version")
    if ! complete "$dir" "$dsc"; then
        prepare_apt
        echo "guest-sources: downloading $name $version" >&2
        tmp=$(mktemp -d "$cache/sources/.download.XXXXXX")
        trap 'rm -rf "$tmp"' EXIT
        (cd "$tmp" && apt-get "${apt_opts[@]}" source --download-only -qq "$name=$version" >&2) ||
            fail "apt-get source $name=$version failed: the archive may no longer carry that version"
        complete "$tmp" "$dsc" || fail "the files of $dsc do not match the SHA-256 sums in it"
        rm -rf "$dir"
        mkdir -p "$dir"
        mv "$tmp/$dsc" "$dir/"
        while read -r _ file; do
            mv "$tmp/$file" "$dir/"
        done < <(dsc_files "$dir/$dsc")
        rm -rf "$tmp"
        fetched+=("$name $version")
    fi
    for file in "$dsc" $(dsc_files "$dir/$dsc" | cut -d' ' -f2); do
        ln -f "$dir/$file" "$out/$file" 2>/dev/null || cp "$dir/$file" "$out/$file"
    done
done <<<"$wanted"
if ((${#fetched[@]})); then
    echo "guest-sources: downloaded ${#fetched[@]} source packages in $((SECONDS - started)) s: $(IFS=,; echo "${fetched[*]}")" >&2
else
    echo "guest-sources: every source package was in the cache ($((SECONDS - started)) s)" >&2
fi
