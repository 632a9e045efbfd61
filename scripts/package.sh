#!/usr/bin/env bash
# Builds the release archives from the committed tree (HEAD, exported with git archive, so
# that nothing uncommitted or left in a build tree gets in):
#   dist/veskar-gateway-VERSION-windows-x64.zip    the gateway .exe, veskar-qemu-link.exe,
#                                                   README.txt, start-demo.cmd
#   dist/veskar-gateway-VERSION-linux-x64.tar.gz   the gateway, veskar-qemu-link, README,
#                                                   start-demo.sh
#   dist/veskar-gateway-VERSION-guest-source.tar   the Debian source packages of the demo guest
#   dist/SHA256SUMS
# Both archives carry the browser pieces in web/ (bridge.js, bridge.d.ts, the demo page, the
# v86 emulator that it runs, at the version of clients/web/demo/package-lock.json, and the
# demo guest that clients/web/demo/build-guest.sh builds: kernel, initramfs with busybox,
# BIOS) and THIRD-PARTY.txt with licences/: the version and licence of every third-party
# file shipped or compiled in. The guest's kernel and busybox are GPL-2.0, its BIOS and the
# C library in busybox LGPL: the source archive holds the exact corresponding Debian source
# packages (.dsc with its tarballs) of every guest binary, and is published beside the
# archives. The guest's packages are those of the machine's Debian release (not of its
# update suites), downloaded once into the cache with their sources
# (VESKAR_PACKAGE_CACHE, default build/package-cache).
# VERSION is the project's version from CMakeLists.txt. The same commit gives the same
# bytes: source and build paths are mapped away (-ffile-prefix-map), the .exe carries no
# link time, every file in the archives has the commit's time, owner 0 and a fixed mode, and
# the archives list their files in a fixed order.
# Usage: scripts/package.sh [--check]
#   --check  build everything twice, in two different temporary trees, and fail unless both
#            runs gave identical bytes; the first run's archives land in dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
cache=${VESKAR_PACKAGE_CACHE:-$root/build/package-cache}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# The Debian release of this machine, whose own suite the guest's packages come from.
release=${GUEST_RELEASE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
[[ -n $release ]] || { echo "package.sh: no Debian codename in /etc/os-release (set GUEST_RELEASE)" >&2; exit 2; }
check=false
case ${1:-} in
--check) check=true ;;
"") ;;
*) echo "usage: scripts/package.sh [--check]" >&2 && exit 2 ;;
esac

scripts/setup.sh build
scripts/setup.sh package

if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "package.sh: uncommitted changes are not packaged; building HEAD $(git rev-parse --short HEAD)" >&2
fi
# The commit, once: both runs of --check build this one even if HEAD moves meanwhile.
commit=$(git rev-parse HEAD)
epoch=$(git log -1 --format=%ct "$commit")

# The browser pieces into $3/web: bridge.js, its types and the package.json that makes Node.js
# load it as an ES module, the page at the web folder's root
# that forwards to the demo, the demo page, v86 from $2 (an installed v86 package) and the
# demo guest from $4 (build-guest.sh's guest folder).
stage_web() {
  local src=$1 v86=$2 web=$3/web guest=$4
  install -d -m 755 "$web" "$web/demo" "$web/demo/build" "$web/demo/build/v86" "$web/demo/build/guest"
  install -m 644 "$src/clients/web/bridge.js" "$src/clients/web/bridge.d.ts" \
    "$src/clients/web/package.json" "$src/clients/web/index.html" "$web/"
  install -m 644 "$src/clients/web/demo/index.html" "$src/clients/web/demo/demo.js" \
    "$src/clients/web/demo/demo.css" "$web/demo/"
  install -m 644 "$v86/build/libv86.mjs" "$v86/build/v86.wasm" "$v86/LICENSE" "$web/demo/build/v86/"
  install -m 644 "$guest/bzImage" "$guest/initrd.img" "$guest/bios.bin" "$guest/vgabios.bin" "$web/demo/build/guest/"
}

# The licence of a guest's source package, as "SPDX-ID FILE..." (FILE: the texts in
# /usr/share/common-licenses that it needs; the LGPL-3.0 is a set of additional permissions
# on the GPL-3.0, whose text goes with it). A source package not named here is not shipped.
guest_licence() {
  case $1 in
  linux) echo "GPL-2.0-only GPL-2" ;;  # with the Linux syscall note
  busybox) echo "GPL-2.0-only GPL-2" ;;
  glibc) echo "LGPL-2.1-or-later LGPL-2.1" ;;
  seabios) echo "LGPL-3.0-only LGPL-3 GPL-3" ;;
  *) return 1 ;;
  esac
}

# What each file of the guest is, by the package that it comes from.
guest_role() {
  case $1 in
  linux-image-*) echo "web/demo/build/guest/bzImage and the network card modules in initrd.img" ;;
  busybox-static) echo "/bin/busybox in web/demo/build/guest/initrd.img" ;;
  seabios) echo "web/demo/build/guest/bios.bin and vgabios.bin" ;;
  *) return 1 ;;
  esac
}

# The guest's part of THIRD-PARTY.txt and its licence texts into $2/licences ($1: the
# guest.debs list of build-guest.sh; $3: the source archive's file name; $4: the folder of
# its source packages).
stage_guest_notices() {
  local debs=$1 dir=$2 source_tar=$3 sources=$4 deb package role name src_version licence text
  local -a seen=() texts
  echo
  echo "The demo guest in web/demo/build/guest/, from Debian $release packages"
  echo "(the package, what of it is shipped, and the source package that it was built from):"
  while read -r deb; do
    package=$(dpkg-deb -f "$deb" Package)
    role=$(guest_role "$package") || { echo "package.sh: no role known for the guest package $package" >&2; return 1; }
    echo "$package $(dpkg-deb -f "$deb" Version) ($(dpkg-deb -f "$deb" Architecture)):"
    echo "  $role."
    while read -r name src_version; do
      licence=$(guest_licence "$name") || { echo "package.sh: no licence known for the source package $name" >&2; return 1; }
      read -r -a texts <<<"${licence#* }"
      if [[ $(dpkg-deb -f "$deb" Built-Using) =~ (^|,\ *)$name\ \( ]]; then
        echo "  Compiled in: source package $name $src_version, ${licence%% *}"
      else
        echo "  Source package $name $src_version, ${licence%% *}"
      fi
      local list
      list=$(printf 'licences/%s.txt, ' "${texts[@]}")
      echo "    Licence: ${list%, }"
      echo "    Copyright: licences/guest/$name.copyright.txt"
      if [[ " ${seen[*]} " != *" $name "* ]]; then
        seen+=("$name")
        for text in "${texts[@]}"; do
          install -m 644 "/usr/share/common-licenses/$text" "$dir/licences/$text.txt"
        done
        # The package's own statement of who holds the copyright, from its debian/ folder.
        tar -xOf "$(compgen -G "$sources/${name}_${src_version#*:}.debian.tar.*")" debian/copyright \
          >"$dir/licences/guest/$name.copyright.txt"
        chmod 644 "$dir/licences/guest/$name.copyright.txt"
      fi
    done < <("$src/scripts/guest-sources.sh" --list "$deb")
  done <"$debs"
  echo "init, udhcpc.script, check-net and www/index.html in initrd.img are this project's own."
  echo
  echo "Source code of the demo guest: the complete corresponding source of the programs"
  echo "above, the Debian source packages at exactly these versions (each a .dsc file with"
  echo "its .orig and .debian tarballs; unpack one with dpkg-source -x NAME_VERSION.dsc),"
  echo "is in $source_tar, published in the same"
  echo "place as this archive (beside it, with SHA256SUMS). It also holds the script that"
  echo "put the guest together."
}

# THIRD-PARTY.txt and licences/ into $2: every third-party piece in the archive, with the
# version it was built from ($1: the v86 package; $3: windows or linux; $4, $5, $6: as for
# stage_guest_notices).
stage_notices() {
  local v86=$1 dir=$2 system=$3 guest_debs=$4 source_tar=$5 sources=$6
  local deb='${Version}'
  install -d -m 755 "$dir/licences" "$dir/licences/guest"
  {
    echo "Third-party software in this archive"
    echo "===================================="
    echo
    echo "v86 $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$v86/package.json") (npm package v86), BSD-2-Clause:"
    echo "  web/demo/build/v86/libv86.mjs and v86.wasm, the x86 emulator of the demo page;"
    echo "  licence in web/demo/build/v86/LICENSE."
    echo "nlohmann/json $(dpkg-query -W -f="$deb" nlohmann-json3-dev) (Debian nlohmann-json3-dev), MIT:"
    echo "  compiled into the gateway and veskar-qemu-link; licence in licences/nlohmann-json.txt."
    echo "Boost $(dpkg-query -W -f="$deb" libboost-dev) (Debian libboost-dev; Beast), Boost Software License 1.0:"
    echo "  compiled into the gateway (the licence asks nothing of machine code)."
    if [[ $system == windows ]]; then
      echo "mingw-w64 runtime and winpthreads $(dpkg-query -W -f="$deb" mingw-w64-x86-64-dev)" \
        "(Debian mingw-w64-x86-64-dev), ZPL-2.1 and others:"
      echo "  linked into both .exe files; licences in licences/mingw-w64.txt."
      echo "GCC runtime libraries (libstdc++, libgcc) $(dpkg-query -W -f="$deb" g++-mingw-w64-x86-64-posix)" \
        "(Debian g++-mingw-w64-x86-64-posix),"
      echo "  GPL-3.0 with the GCC Runtime Library Exception: linked into both .exe files."
    fi
    stage_guest_notices "$guest_debs" "$dir" "$source_tar" "$sources"
  } >"$dir/THIRD-PARTY.txt"
  install -m 644 /usr/share/doc/nlohmann-json3-dev/copyright "$dir/licences/nlohmann-json.txt"
  if [[ $system == windows ]]; then
    install -m 644 /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/licences/mingw-w64.txt"
  fi
  chmod 644 "$dir/THIRD-PARTY.txt" "$dir/licences/"*.txt
}

# The source archive's folder $1: the source packages of the guest's packages ($2: the
# guest.debs list), the script and files that put the guest together, and a README.
stage_guest_source() {
  local dir=$1 debs=$2 version=$3 src=$4
  install -d -m 755 "$dir" "$dir/debian" "$dir/demo-guest" "$dir/demo-guest/guest"
  local -a files
  mapfile -t files <"$debs"
  "$src/scripts/guest-sources.sh" --cache "$cache" --out "$dir/debian" "${files[@]}"
  install -m 644 "$src/clients/web/demo/guest/"* "$dir/demo-guest/guest/"
  install -m 755 "$src/clients/web/demo/build-guest.sh" "$dir/demo-guest/"
  {
    echo "Source of the demo guest of veskar-gateway $version"
    echo
    echo "The release archives of veskar-gateway $version carry a small Linux guest for the"
    echo "demo page (web/demo/build/guest/), made from these Debian $release packages:"
    local deb
    for deb in "${files[@]}"; do
      echo "  $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) ($(dpkg-deb -f "$deb" Architecture))"
    done
    echo
    echo "debian/ holds the source packages that they were built from, at exactly those"
    echo "versions (see THIRD-PARTY.txt in either archive):"
    "$src/scripts/guest-sources.sh" --list "${files[@]}" | sed 's/^/  /'
    echo "Unpack one with: dpkg-source -x debian/NAME_VERSION.dsc"
    echo
    echo "demo-guest/ holds build-guest.sh, which puts the guest together from those packages"
    echo "(kernel, initramfs with busybox, its network card modules and the scripts in guest/,"
    echo "and the BIOS): build-guest.sh --release $release OUT_DIR downloads the versions that"
    echo "apt offers at the time, and builds the same bytes from the same versions."
  } >"$dir/README.txt"
  chmod 644 "$dir/README.txt" "$dir/debian/"*
}

# Text files for Windows: Notepad before Windows 10 1809 shows a file with bare line feeds
# as one line.
crlf() {
  local file
  for file in "$@"; do
    sed -i 's/\r\{0,1\}$/\r/' "$file"
  done
}

# One complete run: export the commit into $1/src, build both systems in $1, write the archives
# and SHA256SUMS to $2.
package_once() {
  local tree=$1 dist=$2 src=$1/src
  mkdir -p "$src" "$dist"
  git archive --format=tar "$commit" | tar -x -C "$src"
  # Paths of the temporary tree never reach the binaries (file names in diagnostics).
  local map="-ffile-prefix-map=$tree=. -ffile-prefix-map=$src=."

  cmake -S "$src" -B "$tree/linux" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DVESKAR_TESTS=OFF -DVESKAR_BENCH=OFF -DCMAKE_CXX_FLAGS="$map" \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-s" >"$tree/linux.log"
  cmake --build "$tree/linux" -j"$jobs" --target veskar_gateway veskar_qemu_link >>"$tree/linux.log"
  # The link time in the PE header is left out (0) so that the .exe is the same every time.
  cmake -S "$src" -B "$tree/windows" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
    -DVESKAR_TESTS=OFF -DVESKAR_BENCH=OFF -DCMAKE_CXX_FLAGS="$map" -DCMAKE_RC_FLAGS="" \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-s -Wl,--no-insert-timestamp" >"$tree/windows.log"
  cmake --build "$tree/windows" -j"$jobs" --target veskar_gateway veskar_qemu_link >>"$tree/windows.log"
  # The demo guest and v86 exactly as locked, from the packages kept in the cache.
  "$src/clients/web/demo/build-guest.sh" --debs "$cache/debs" --release "$release" "$tree/guest" >"$tree/guest.log"
  local v86=$tree/guest/node_modules/v86 guest=$tree/guest/guest guest_debs=$tree/guest/guest.debs

  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/linux/CMakeCache.txt")
  [[ -n $version ]] || { echo "package.sh: no project version in the CMake cache" >&2; return 1; }
  local win=veskar-gateway-$version-windows-x64 lin=veskar-gateway-$version-linux-x64
  local gsrc=veskar-gateway-$version-guest-source
  mkdir -p "$tree/stage/$win" "$tree/stage/$lin" "$tree/stage/$gsrc"
  chmod 755 "$tree/stage" "$tree/stage/$win" "$tree/stage/$lin" "$tree/stage/$gsrc"  # whatever the umask
  stage_guest_source "$tree/stage/$gsrc" "$guest_debs" "$version" "$src"
  install -m 755 "$tree/windows/VESKAR_Network_Gateway_Win64.exe" "$tree/windows/veskar-qemu-link.exe" \
    "$tree/stage/$win/"
  sed -e "s/@VERSION@/$version/g" "$src/scripts/package/README-windows.txt" >"$tree/stage/$win/README.txt"
  install -m 644 "$src/scripts/package/start-demo.cmd" "$tree/stage/$win/"
  chmod 644 "$tree/stage/$win/README.txt"
  stage_web "$src" "$v86" "$tree/stage/$win" "$guest"
  stage_notices "$v86" "$tree/stage/$win" windows "$guest_debs" "$gsrc.tar" "$tree/stage/$gsrc/debian"
  crlf "$tree/stage/$win/README.txt" "$tree/stage/$win/start-demo.cmd" "$tree/stage/$win/THIRD-PARTY.txt" \
    "$tree/stage/$win/licences/"*.txt "$tree/stage/$win/licences/guest/"*.txt
  install -m 755 "$tree/linux/veskar-gateway" "$tree/linux/veskar-qemu-link" \
    "$src/scripts/package/start-demo.sh" "$tree/stage/$lin/"
  sed -e "s/@VERSION@/$version/g" "$src/scripts/package/README-linux.txt" >"$tree/stage/$lin/README"
  chmod 644 "$tree/stage/$lin/README"
  stage_web "$src" "$v86" "$tree/stage/$lin" "$guest"
  stage_notices "$v86" "$tree/stage/$lin" linux "$guest_debs" "$gsrc.tar" "$tree/stage/$gsrc/debian"
  find "$tree/stage" -exec touch -h -d "@$epoch" {} +

  # zip keeps local times: UTC, so that the stored time does not depend on the machine's
  # zone. -X leaves out owners and extra time fields, -D directory entries; the files go
  # in in byte order of their names.
  (cd "$tree/stage" && find "$win" -type f | LC_ALL=C sort |
    TZ=UTC zip -q -X -D -9 "$dist/$win.zip" -@)
  tar -C "$tree/stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -cf - "$lin" | gzip -n -9 >"$dist/$lin.tar.gz"
  # Not compressed again: the source packages are compressed tarballs.
  tar -C "$tree/stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -cf "$dist/$gsrc.tar" "$gsrc"
  (cd "$dist" && sha256sum "$win.zip" "$lin.tar.gz" "$gsrc.tar" >SHA256SUMS)
}

work=$(mktemp -d "${TMPDIR:-/tmp}/veskar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$root/dist"
echo "== packaging $(git rev-parse --short "$commit")"
package_once "$work/a" "$root/dist"
if $check; then
  echo "== packaging again in another tree, to compare"
  package_once "$work/second-run" "$work/dist-b"
  if ! diff -r "$root/dist" "$work/dist-b"; then
    echo "package.sh: the two runs gave different archives" >&2
    exit 1
  fi
  echo "Both runs gave identical archives."
fi
cat "$root/dist/SHA256SUMS"
