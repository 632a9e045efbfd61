#!/usr/bin/env bash
# Builds what the demo page boots, from Debian packages and npm: the i386 kernel of
# linux-image-686, an initramfs with the static i386 busybox and the modules of the two
# network cards that v86 offers (NE2000 and virtio-net), the BIOS from seabios, and v86
# itself at the version pinned in package-lock.json. Downloads are kept in OUT_DIR and
# fetched again only when missing, so a second run costs a few seconds.
#
# Usage: build-guest.sh [OUT_DIR]     (default: the build/ folder beside this script)
# Needs the i386 architecture in dpkg (dpkg --add-architecture i386 && apt-get update;
# scripts/setup.sh e2e does it), apt-get, dpkg-deb, depmod, cpio, gzip and npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

need() {
    echo "build-guest: $1" >&2
    exit 2
}
for tool in apt-get apt-cache dpkg-deb depmod modprobe cpio gzip npm; do
    command -v "$tool" >/dev/null || need "$tool is missing (scripts/setup.sh e2e installs it)"
done
dpkg --print-foreign-architectures | grep -qx i386 ||
    need "dpkg does not know the i386 architecture: run dpkg --add-architecture i386 && apt-get update"

# The kernel package behind the linux-image-686 metapackage, so that the build follows
# Debian's current kernel ABI.
kernel_pkg=$(apt-cache depends linux-image-686:i386 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-686\)\(:i386\)\{0,1\}$/\1/p' | head -n1)
[[ -n $kernel_pkg ]] || need "apt-cache knows no linux-image-686:i386 (run apt-get update)"

debs=$out/debs
mkdir -p "$debs"
fetch() {
    local pkg=$1 name=${1%%:*}
    if ! compgen -G "$debs/${name}_*.deb" >/dev/null; then
        # apt's download sandbox user may not write here; a temporary folder it can.
        local tmp
        tmp=$(mktemp -d)
        chmod 755 "$tmp"
        (cd "$tmp" && apt-get download -q "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
        compgen -G "$tmp/${name}_*.deb" >/dev/null || need "apt-get download $pkg failed"
        mv "$tmp"/*.deb "$debs/"
        rm -rf "$tmp"
    fi
}
fetch "$kernel_pkg:i386"
fetch busybox-static:i386
fetch seabios

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for deb in "$debs/${kernel_pkg}"_*.deb "$debs"/busybox-static_*.deb "$debs"/seabios_*.deb; do
    dpkg-deb -x "$deb" "$stage/pkg"
done
version=${kernel_pkg#linux-image-}
[[ -r $stage/pkg/boot/vmlinuz-$version ]] || need "$kernel_pkg holds no /boot/vmlinuz-$version"
depmod -b "$stage/pkg" "$version"

# The initramfs: busybox, the network card modules in load order, /init and the scripts.
root=$stage/root
mkdir -p "$root"/{bin,dev,etc,lib/modules,proc,sys,tmp,root}
cp "$stage/pkg/bin/busybox" "$root/bin/busybox"
: >"$root/etc/modules.order"
for module in ne2k-pci virtio_pci virtio_net; do
    while read -r _ path _; do
        name=$(basename "$path")
        [[ -e $root/lib/modules/$name ]] && continue
        cp "${path}" "$root/lib/modules/$name"
        echo "$name" >>"$root/etc/modules.order"
    done < <(modprobe -d "$stage/pkg" -S "$version" --show-depends "$module" | grep '^insmod ')
done
install -m 0755 "$here/guest/init" "$root/init"
install -m 0755 "$here/guest/udhcpc.script" "$root/etc/udhcpc.script"
install -m 0755 "$here/guest/check-net" "$root/bin/check-net"

mkdir -p "$out/guest"
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner=0:0 --quiet) |
    gzip -9n >"$out/guest/initrd.img.tmp"
mv "$out/guest/initrd.img.tmp" "$out/guest/initrd.img"
cp "$stage/pkg/boot/vmlinuz-$version" "$out/guest/bzImage"
cp "$stage/pkg/usr/share/seabios/bios.bin" "$out/guest/bios.bin"
cp "$stage/pkg/usr/share/seabios/vgabios-stdvga.bin" "$out/guest/vgabios.bin"

# v86 exactly as locked; installed again only when the lock file changes.
if ! cmp -s "$here/package-lock.json" "$out/package-lock.json" || [[ ! -f $out/node_modules/v86/build/libv86.mjs ]]; then
    cp "$here/package.json" "$here/package-lock.json" "$out/"
    (cd "$out" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) || need "npm ci of v86 failed in $out"
fi
rm -rf "$out/v86"
mkdir -p "$out/v86"
cp "$out/node_modules/v86/build/libv86.mjs" "$out/node_modules/v86/build/v86.wasm" "$out/v86/"
echo "build-guest: $kernel_pkg, busybox $(dpkg-deb -f "$debs"/busybox-static_*.deb Version)," \
    "v86 $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$out/node_modules/v86/package.json")," \
    "initrd $(stat -c %s "$out/guest/initrd.img") bytes, modules: $(tr '\n' ' ' <"$root/etc/modules.order")"
