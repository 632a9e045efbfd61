#!/usr/bin/env bash
# Installs the Debian packages that the build (and, with an argument, the tests) needs,
# but only those that are missing. Usage: scripts/setup.sh [build|test]
set -euo pipefail
want=${1:-build}

packages=(cmake make g++ pkg-config libboost-dev nlohmann-json3-dev libssl-dev)
if [[ $want == test ]]; then
  packages+=(libgtest-dev libgmock-dev googletest libbenchmark-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
