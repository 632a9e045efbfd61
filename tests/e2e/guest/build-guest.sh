#!/usr/bin/env bash
# Builds the test guest from the machine's own Debian packages: the installed kernel, an
# initramfs with busybox-static, the modules behind the virtio network card (in load order),
# the /init that runs the checks and a small UDP echo server built here. Everything lands in OUT_DIR; nothing is downloaded.
#
# Usage: build-guest.sh OUT_DIR
# Writes OUT_DIR/vmlinuz and OUT_DIR/initramfs.cpio.gz. Exits 2 with a reason when a
# package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-guest.sh OUT_DIR}

need() {
    echo "build-guest: $1 (install it with: scripts/setup.sh e2e)" >&2
    exit 2
}

busybox=/bin/busybox
[[ -x $busybox ]] && file -L "$busybox" 2>/dev/null | grep -q 'statically linked' ||
    need "a statically linked /bin/busybox is missing (package busybox-static)"
command -v cpio >/dev/null || need "cpio is missing (package cpio)"
command -v cc >/dev/null || need "a C compiler is missing (package gcc), for the UDP echo"

# The newest kernel image that has its modules installed next to it.
kernel_version=""
for image in $(ls -1v /boot/vmlinuz-* 2>/dev/null); do
    version=${image#/boot/vmlinuz-}
    if [[ -r /lib/modules/$version/modules.dep ]]; then
        kernel_version=$version
    fi
done
[[ -n $kernel_version ]] || need "no /boot/vmlinuz-* with modules (package linux-image-amd64)"
moddir=/lib/modules/$kernel_version

# Depth-first walk of modules.dep, so that every module follows the ones it needs. A
# module built into the kernel (modules.builtin) needs no loading.
declare -A dep_line=() seen=()
while IFS= read -r line; do
    path=${line%%:*}
    name=$(basename "$path")
    name=${name%%.ko*}
    dep_line[$name]="$path:${line#*:}"
done <"$moddir/modules.dep"
builtin() { grep -Eq "/$1\.ko\$" "$moddir/modules.builtin" 2>/dev/null; }
order=()
visit() {
    local name=${1//-/_} entry path deps d
    [[ -n ${seen[$name]:-} ]] && return 0
    seen[$name]=1
    if builtin "$name" || builtin "${1//_/-}"; then
        return 0
    fi
    entry=${dep_line[$name]:-${dep_line[${1//_/-}]:-}}
    [[ -n $entry ]] || need "kernel $kernel_version has no module $1"
    path=${entry%%:*}
    deps=${entry#*:}
    for d in $deps; do
        d=$(basename "$d")
        visit "${d%%.ko*}"
    done
    order+=("$path")
}
visit virtio_pci
visit virtio_net

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,etc,lib/modules,proc,sys,tmp,root}
cp "$busybox" "$stage/bin/busybox"
: >"$stage/etc/modules.order"
for path in "${order[@]}"; do
    name=$(basename "$path")
    case $name in
    *.ko) cp "$moddir/$path" "$stage/lib/modules/$name" ;;
    *.ko.xz) xz -dc "$moddir/$path" >"$stage/lib/modules/${name%.xz}" ;;
    *.ko.zst) zstd -qdc "$moddir/$path" >"$stage/lib/modules/${name%.zst}" ;;
    *.ko.gz) gzip -dc "$moddir/$path" >"$stage/lib/modules/${name%.gz}" ;;
    *) need "unknown module format: $path" ;;
    esac
    echo "${name%%.ko*}.ko" >>"$stage/etc/modules.order"
done
install -m 0755 "$here/init" "$stage/init"
# busybox's nc speaks TCP only: the forward mode's UDP echo is a program of its own.
cc -static -Os -Wall -Wextra -Werror -o "$stage/bin/udp-echo" "$here/udp_echo.c" ||
    need "udp_echo.c does not build statically (package libc6-dev)"
install -m 0755 "$here/udhcpc.script" "$stage/etc/udhcpc.script"

mkdir -p "$out"
(cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner=0:0 --quiet) |
    gzip -9n >"$out/initramfs.cpio.gz.tmp"
mv "$out/initramfs.cpio.gz.tmp" "$out/initramfs.cpio.gz"
cp "/boot/vmlinuz-$kernel_version" "$out/vmlinuz"
echo "build-guest: kernel $kernel_version, modules: $(tr '\n' ' ' <"$stage/etc/modules.order")"
