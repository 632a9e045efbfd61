#!/usr/bin/env bash
# Builds what the demo page boots, from Debian packages and npm: the i386 kernel of
# linux-image-686 (its -unsigned build), an initramfs with the static i386 busybox and the modules of the two
# network cards that v86 offers (NE2000 and virtio-net), the BIOS from seabios, and v86
# itself at the version pinned in package-lock.json. The packages are the versions that apt
# would install now; each is downloaded once and kept (in OUT_DIR/debs, or the folder of
# --debs), so a second run costs a few seconds. The same packages give the same bytes: every
# file in the initramfs has the time SOURCE_DATE_EPOCH (default 0) and owner 0.
# OUT_DIR/guest.debs lists the package files that the guest was built from, one a line,
# for whoever ships the guest and must name (and provide) their sources.
#
# With --release NAME the packages of that Debian release (its codename, such as bookworm) are
# preferred to those of its update and security suites: a release ships the guest from one
# suite whose source packages are published beside it.
#
# Usage: build-guest.sh [--debs DIR] [--release NAME] [OUT_DIR]
#        (default OUT_DIR: the build/ folder beside this script)
# Needs the i386 architecture in dpkg (dpkg --add-architecture i386 && apt-get update;
# scripts/setup.sh e2e does it), apt-get, dpkg-deb, depmod, cpio, gzip and npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: build-guest.sh [--debs DIR] [--release NAME] [OUT_DIR]"
debs=""
apt_opts=()
while [[ ${1:-} == --* ]]; do
    case $1 in
    --debs) debs=${2:?$usage} ;;
    --release) apt_opts=(-o "APT::Default-Release=${2:?$usage}") ;;
    *) echo "$usage" >&2 && exit 2 ;;
    esac
    shift 2
done
out=${1:-$here/build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
epoch=${SOURCE_DATE_EPOCH:-0}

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
kernel_pkg=$(apt-cache "${apt_opts[@]}" depends linux-image-686:i386 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-686\)\(:i386\)\{0,1\}$/\1/p' | head -n1)
[[ -n $kernel_pkg ]] || need "apt-cache knows no linux-image-686:i386 (run apt-get update)"

debs=${debs:-$out/debs}
mkdir -p "$debs"
debs=$(cd "$debs" && pwd)
used=()
# The candidate version of $1 (NAME:ARCH or NAME), downloaded unless already kept. An older
# download of the same package stays unused: what is built is what apt offers now.
fetch() {
    local pkg=$1 name=${1%%:*} version file
    version=$(apt-cache "${apt_opts[@]}" policy "$pkg" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    [[ -n $version && $version != "(none)" ]] || need "apt-cache has no candidate for $pkg (run apt-get update)"
    # apt-get download writes an epoch's colon as %3a.
    file=$(compgen -G "$debs/${name}_${version//:/%3a}_*.deb" | head -n1 || true)
    if [[ -z $file ]]; then
        # apt's download sandbox user may not write here; a temporary folder it can.
        local tmp
        tmp=$(mktemp -d)
        chmod 755 "$tmp"
        (cd "$tmp" && apt-get download -q "$pkg=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
        compgen -G "$tmp/${name}_*.deb" >/dev/null || need "apt-get download $pkg=$version failed"
        mv "$tmp"/*.deb "$debs/"
        rm -rf "$tmp"
        file=$(compgen -G "$debs/${name}_${version//:/%3a}_*.deb" | head -n1)
    fi
    used+=("$file")
}
# Its -unsigned build: the same kernel and modules without the signatures for Secure Boot
# (which v86 has not), built straight from the kernel's source package.
fetch "$kernel_pkg-unsigned:i386"
fetch busybox-static:i386
fetch seabios

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for deb in "${used[@]}"; do
    dpkg-deb -x "$deb" "$stage/pkg"
done
version=${kernel_pkg#linux-image-}
[[ -r $stage/pkg/boot/vmlinuz-$version ]] || need "$kernel_pkg-unsigned holds no /boot/vmlinuz-$version"
depmod -b "$stage/pkg" "$version"

# The initramfs: busybox, the network card modules in load order, /init, the scripts and the
# page that the guest's web server serves.
root=$stage/root
mkdir -p "$root"/{bin,dev,etc,lib/modules,proc,sys,tmp,root,www}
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
install -m 0644 "$here/guest/index.html" "$root/www/index.html"

mkdir -p "$out/guest"
find "$root" -exec touch -h -d "@$epoch" {} +
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner=0:0 --reproducible --quiet) |
    gzip -9n >"$out/guest/initrd.img.tmp"
mv "$out/guest/initrd.img.tmp" "$out/guest/initrd.img"
cp "$stage/pkg/boot/vmlinuz-$version" "$out/guest/bzImage"
cp "$stage/pkg/usr/share/seabios/bios.bin" "$out/guest/bios.bin"
cp "$stage/pkg/usr/share/seabios/vgabios-stdvga.bin" "$out/guest/vgabios.bin"
printf '%s\n' "${used[@]}" >"$out/guest.debs"

# v86 exactly as locked; installed again only when the lock file changes.
if ! cmp -s "$here/package-lock.json" "$out/package-lock.json" || [[ ! -f $out/node_modules/v86/build/libv86.mjs ]]; then
    cp "$here/package.json" "$here/package-lock.json" "$out/"
    (cd "$out" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) || need "npm ci of v86 failed in $out"
fi
rm -rf "$out/v86"
mkdir -p "$out/v86"
cp "$out/node_modules/v86/build/libv86.mjs" "$out/node_modules/v86/build/v86.wasm" "$out/v86/"
echo "build-guest: $kernel_pkg $(dpkg-deb -f "${used[0]}" Version), busybox $(dpkg-deb -f "${used[1]}" Version)," \
    "v86 $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$out/node_modules/v86/package.json")," \
    "initrd $(stat -c %s "$out/guest/initrd.img") bytes, modules: $(tr '\n' ' ' <"$root/etc/modules.order")"
