#!/usr/bin/env bash
# Installs the Debian packages that the build (and, with an argument, the tests) needs,
# but only those that are missing. Usage: scripts/setup.sh [build|test|e2e|demo|windows|package]
#   build  the compiler, CMake and the libraries
#   test   build + GoogleTest and Google Benchmark, clang with libFuzzer (scripts/fuzz.sh),
#          clang-tidy (scripts/tidy.sh)
#          + everything of e2e (ctest runs those too)
#   e2e    what the end-to-end tests run: QEMU, a kernel and busybox for the guest image,
#          Chromium and Node.js for the browser tests, nginx and NSS's certutil for the
#          tests behind nginx, the openssl command line for the TLS tests, and dpkg's i386
#          architecture for the demo guest of the browser client
#          (clients/web/demo/build-guest.sh)
#   demo   what the demo guest needs, to build it and to boot it in QEMU or on the demo
#          page: dpkg's i386 architecture, kmod, cpio, npm and QEMU (no host kernel)
#   windows  the mingw-w64 cross compiler and Wine (scripts/test-windows.sh)
#   package  the mingw-w64 cross compiler, zip, npm for v86, and what the demo guest needs
#          (dpkg's i386 architecture, kmod, cpio) (scripts/package.sh)
set -euo pipefail
want=${1:-build}

packages=(cmake make g++ pkg-config libboost-dev nlohmann-json3-dev libssl-dev)
if [[ $want == test ]]; then
  packages+=(clang-format libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind
    clang-16 libclang-rt-16-dev clang-tidy-16)
fi
case $want in
e2e | demo) packages=() ;;
windows) packages=(g++-mingw-w64-x86-64-posix wine wine64) ;;
package) packages=(g++-mingw-w64-x86-64-posix zip) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The end-to-end tools are looked for by what the tests use, so that a Node.js or a kernel
# that came from elsewhere is not installed a second time.
have() { command -v "$1" >/dev/null 2>&1; }
if [[ $want == package ]]; then
  have npm || missing+=(npm)
  have cpio || missing+=(cpio)
  have depmod || missing+=(kmod)
fi
if [[ $want == test || $want == e2e ]]; then
  have qemu-system-x86_64 || missing+=(qemu-system-x86)
  compgen -G '/boot/vmlinuz-*' >/dev/null || missing+=(linux-image-amd64)
  dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" ||
    missing+=(busybox-static)
  have cpio || missing+=(cpio)
  have ip || missing+=(iproute2)
  have unshare || missing+=(util-linux)
  have chromium || missing+=(chromium)
  have node || missing+=(nodejs)
  have npm || missing+=(npm)
  have python3 || missing+=(python3)  # the deployment guide's token issuer, run by a test
  have depmod || missing+=(kmod)
  have unzip || missing+=(unzip)  # the release zip, unpacked by scripts/test-kit.sh
  # A reverse proxy in front of the gateway; the test starts its own with its own config.
  [[ -x /usr/sbin/nginx ]] || have nginx || missing+=(nginx)
  have openssl || missing+=(openssl)  # the TLS tests' certificate authority
  have certutil || missing+=(libnss3-tools)  # Chromium's trust in the test authority
  have curl || missing+=(curl)
fi
if [[ $want == demo ]]; then
  have() { command -v "$1" >/dev/null 2>&1; }
  have qemu-system-i386 || missing+=(qemu-system-x86)
  have cpio || missing+=(cpio)
  have npm || missing+=(npm)
  have depmod || missing+=(kmod)
  have unzip || missing+=(unzip)  # the release zip, unpacked by scripts/test-kit.sh
  have python3 || missing+=(python3)
fi

sudo=()
if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi
# The demo guest's kernel and busybox are i386 packages, fetched with apt-get download.
add_i386=false
if [[ $want == test || $want == e2e || $want == demo || $want == package ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_i386=true
  echo "Adding dpkg architecture i386"
  "${sudo[@]}" dpkg --add-architecture i386
fi

if ((${#missing[@]})) || $add_i386; then
  "${sudo[@]}" apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
