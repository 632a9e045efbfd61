#!/usr/bin/env bash
# Builds the release archives from the committed tree (HEAD, exported with git archive, so
# that nothing uncommitted or left in a build tree gets in):
#   dist/veskar-gateway-VERSION-windows-x64.zip    the gateway .exe, veskar-qemu-link.exe, README.txt
#   dist/veskar-gateway-VERSION-linux-x64.tar.gz   the gateway, veskar-qemu-link and README
#   dist/SHA256SUMS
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

  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/linux/CMakeCache.txt")
  [[ -n $version ]] || { echo "package.sh: no project version in the CMake cache" >&2; return 1; }
  local win=veskar-gateway-$version-windows-x64 lin=veskar-gateway-$version-linux-x64
  mkdir -p "$tree/stage/$win" "$tree/stage/$lin"
  chmod 755 "$tree/stage/$win" "$tree/stage/$lin"  # whatever the umask
  install -m 755 "$tree/windows/VESKAR_Network_Gateway_Win64.exe" "$tree/windows/veskar-qemu-link.exe" \
    "$tree/stage/$win/"
  # Notepad before Windows 10 1809 shows a file with bare line feeds as one line.
  sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$src/scripts/package/README-windows.txt" \
    >"$tree/stage/$win/README.txt"
  chmod 644 "$tree/stage/$win/README.txt"
  install -m 755 "$tree/linux/veskar-gateway" "$tree/linux/veskar-qemu-link" "$tree/stage/$lin/"
  sed -e "s/@VERSION@/$version/g" "$src/scripts/package/README-linux.txt" >"$tree/stage/$lin/README"
  chmod 644 "$tree/stage/$lin/README"
  find "$tree/stage" -exec touch -h -d "@$epoch" {} +

  # zip keeps local times: UTC, so that the stored time does not depend on the machine's
  # zone. -X leaves out owners and extra time fields, -D directory entries.
  (cd "$tree/stage" && TZ=UTC zip -q -X -D -9 "$dist/$win.zip" "$win/README.txt" \
    "$win/VESKAR_Network_Gateway_Win64.exe" "$win/veskar-qemu-link.exe")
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
