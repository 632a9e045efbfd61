#!/usr/bin/env bash
# The release archives end to end, as a user unpacks them (tests/e2e/kit_e2e.sh, as root):
# first, that the source archive holds the guest's source packages that each archive names;
# then the zip's start-demo.cmd with the .exe under Wine and the tarball's start-demo.sh, each
# booting the demo guest that the archive ships, and the tarball once more with that guest
# chosen on the page instead. Takes the archives from dist/ (scripts/package.sh), the
# Node.js packages from the debug build tree (prepared again here if missing) and the Wine
# prefix that scripts/test-windows.sh leaves in build/windows/. Screenshots:
# build/kit/*/page.png.
# Usage: scripts/test-kit.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
node_dir=$root/build/debug/tests/e2e/web-node
tests/e2e/web_setup.sh --node-dir "$node_dir" >/dev/null

zip=$(ls dist/veskar-gateway-*-windows-x64.zip)
tarball=$(ls dist/veskar-gateway-*-linux-x64.tar.gz)
sources=$(ls dist/veskar-gateway-*-guest-source.tar)
for archive in "$zip" "$tarball"; do
  tests/e2e/kit_source_check.sh --archive "$archive" --sources "$sources" --work "$root/build/kit/source-check"
done
# The three runs are independent (each has its own network namespace, Wine prefix and work
# folder) and spend most of their time waiting on a guest, so they run side by side, at
# most KIT_JOBS at a time (default: all); each one's output is shown once it has ended.
kit_jobs=${KIT_JOBS:-3}
names=()
run() {
  local name=$1
  shift
  while (($(jobs -rp | wc -l) >= kit_jobs)); do
    wait -n || true
  done
  echo "== $name: started"
  (
    status=0
    tests/e2e/kit_e2e.sh --node-dir "$node_dir" \
      --work "$root/build/kit/$name" "$@" >"$root/build/kit/$name.log" 2>&1 || status=$?
    echo "$status" >"$root/build/kit/$name.status"
  ) &
  names+=("$name")
}
mkdir -p "$root/build/kit"
rm -f "$root"/build/kit/*.status
run zip --archive "$zip" --wine-prefix "$root/build/windows/wineprefix"
run tarball --archive "$tarball"
run tarball-chosen-guest --archive "$tarball" --choose
failed=()
wait
for name in "${names[@]}"; do
  status=$(cat "$root/build/kit/$name.status" 2>/dev/null || echo "none")
  echo "== $name (exit status $status)"
  cat "$root/build/kit/$name.log"
  [[ $status == 0 ]] || failed+=("$name")
done
if ((${#failed[@]})); then
  echo "test-kit: FAILED: ${failed[*]}" >&2
  exit 1
fi
