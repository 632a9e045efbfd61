#!/usr/bin/env bash
# Builds the release archives from the committed tree (HEAD, exported with git archive, so
# that nothing uncommitted or left in a build tree gets in):
#   dist/veskar-gateway-VERSION-windows-x64.zip    the gateway .exe, veskar-qemu-link.exe,
#                                                   README.txt, start-demo.cmd
#   dist/veskar-gateway-VERSION-linux-x64.tar.gz   the gateway, veskar-qemu-link, README,
#                                                   start-demo.sh
#   dist/SHA256SUMS
# Both archives carry the browser pieces in web/ (bridge.js, bridge.d.ts, the demo page and
# the v86 emulator that it runs, at the version of clients/web/demo/package-lock.json) and
# THIRD-PARTY.txt with licences/: the version and licence of every third-party file shipped
# or compiled in. No guest (kernel, busybox, BIOS) is shipped: their licences ask for the
# corresponding source to go with them; the demo page boots one that the user builds or
# chooses.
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
epoch=$(git log -1 --format=%ct HEAD)

# The browser pieces into $3/web: bridge.js, its types and the package.json that makes Node.js
# load it as an ES module, the page at the web folder's root
# that forwards to the demo, the demo page, and v86 from $2 (an installed v86 package).
stage_web() {
  local src=$1 v86=$2 web=$3/web
  install -d -m 755 "$web" "$web/demo" "$web/demo/build" "$web/demo/build/v86"
  install -m 644 "$src/clients/web/bridge.js" "$src/clients/web/bridge.d.ts" \
    "$src/clients/web/package.json" "$src/clients/web/index.html" "$web/"
  install -m 644 "$src/clients/web/demo/index.html" "$src/clients/web/demo/demo.js" \
    "$src/clients/web/demo/demo.css" "$web/demo/"
  install -m 644 "$v86/build/libv86.mjs" "$v86/build/v86.wasm" "$v86/LICENSE" "$web/demo/build/v86/"
}

# THIRD-PARTY.txt and licences/ into $2: every third-party piece in the archive, with the
# version it was built from ($1: the v86 package; $3: windows or linux).
stage_notices() {
  local v86=$1 dir=$2 system=$3
  local deb='${Version}'
  install -d -m 755 "$dir/licences"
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
    echo
    echo "No guest system is included: the demo page boots the guest that"
    echo "clients/web/demo/build-guest.sh builds (put its guest/ folder into web/demo/build/),"
    echo "or a guest that you choose on the page."
  } >"$dir/THIRD-PARTY.txt"
  install -m 644 /usr/share/doc/nlohmann-json3-dev/copyright "$dir/licences/nlohmann-json.txt"
  if [[ $system == windows ]]; then
    install -m 644 /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/licences/mingw-w64.txt"
  fi
  chmod 644 "$dir/THIRD-PARTY.txt"
}

# Text files for Windows: Notepad before Windows 10 1809 shows a file with bare line feeds
# as one line.
crlf() {
  local file
  for file in "$@"; do
    sed -i 's/\r\{0,1\}$/\r/' "$file"
  done
}

# One complete run: export HEAD into $1/src, build both systems in $1, write the archives
# and SHA256SUMS to $2.
package_once() {
  local tree=$1 dist=$2 src=$1/src
  mkdir -p "$src" "$dist"
  git archive --format=tar HEAD | tar -x -C "$src"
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
  # v86 exactly as locked.
  mkdir -p "$tree/v86"
  cp "$src/clients/web/demo/package.json" "$src/clients/web/demo/package-lock.json" "$tree/v86/"
  (cd "$tree/v86" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) >"$tree/v86.log"
  local v86=$tree/v86/node_modules/v86

  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/linux/CMakeCache.txt")
  [[ -n $version ]] || { echo "package.sh: no project version in the CMake cache" >&2; return 1; }
  local win=veskar-gateway-$version-windows-x64 lin=veskar-gateway-$version-linux-x64
  mkdir -p "$tree/stage/$win" "$tree/stage/$lin"
  chmod 755 "$tree/stage/$win" "$tree/stage/$lin"  # whatever the umask
  install -m 755 "$tree/windows/VESKAR_Network_Gateway_Win64.exe" "$tree/windows/veskar-qemu-link.exe" \
    "$tree/stage/$win/"
  sed -e "s/@VERSION@/$version/g" "$src/scripts/package/README-windows.txt" >"$tree/stage/$win/README.txt"
  install -m 644 "$src/scripts/package/start-demo.cmd" "$tree/stage/$win/"
  chmod 644 "$tree/stage/$win/README.txt"
  stage_web "$src" "$v86" "$tree/stage/$win"
  stage_notices "$v86" "$tree/stage/$win" windows
  crlf "$tree/stage/$win/README.txt" "$tree/stage/$win/start-demo.cmd" "$tree/stage/$win/THIRD-PARTY.txt"
  install -m 755 "$tree/linux/veskar-gateway" "$tree/linux/veskar-qemu-link" \
    "$src/scripts/package/start-demo.sh" "$tree/stage/$lin/"
  sed -e "s/@VERSION@/$version/g" "$src/scripts/package/README-linux.txt" >"$tree/stage/$lin/README"
  chmod 644 "$tree/stage/$lin/README"
  stage_web "$src" "$v86" "$tree/stage/$lin"
  stage_notices "$v86" "$tree/stage/$lin" linux
  find "$tree/stage" -exec touch -h -d "@$epoch" {} +

  # zip keeps local times: UTC, so that the stored time does not depend on the machine's
  # zone. -X leaves out owners and extra time fields, -D directory entries; the files go
  # in in byte order of their names.
  (cd "$tree/stage" && find "$win" -type f | LC_ALL=C sort |
    TZ=UTC zip -q -X -D -9 "$dist/$win.zip" -@)
  tar -C "$tree/stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -cf - "$lin" | gzip -n -9 >"$dist/$lin.tar.gz"
  (cd "$dist" && sha256sum "$win.zip" "$lin.tar.gz" >SHA256SUMS)
}

work=$(mktemp -d "${TMPDIR:-/tmp}/veskar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$root/dist"
echo "== packaging $(git rev-parse --short HEAD)"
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
