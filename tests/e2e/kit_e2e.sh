#!/usr/bin/env bash
# End to end with a release archive as a user unpacks it: the zip's start-demo.cmd (the
# .exe under Wine) or the tarball's start-demo.sh starts the gateway with --web on the
# archive's web folder and --open; the browser it asks for is a stand-in xdg-open that
# records the URL, which headless Chromium then opens. No other server serves the page.
# The page boots the demo guest that the archive ships, as unpacked: nothing is added to the
# archive's folder. The guest takes its lease, pings the gateway, resolves the test name and
# downloads 1 MiB, whose SHA-256 must match. With --choose the shipped guest is moved out of
# the page's folder first, as for a user with a guest of their own, and the page boots it
# through its chooser, from files picked as a person would.
# The screenshot of the page is kept in the work folder (page.png).
#
# Usage: kit_e2e.sh --archive ZIP|TAR.GZ --node-dir DIR --work DIR [--choose] [--wine-prefix DIR]
# DIR of --node-dir is prepared by web_setup.sh. --wine-prefix names a prepared Wine prefix
# to copy (scripts/test-windows.sh leaves one in build/windows/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

readonly RUN_BUDGET=400  # seconds inside the namespace
readonly UPLOAD_PORT=9000

inner=false choose=false
archive="" node_dir="" work="" wine_prefix=""
while (($#)); do
    case $1 in
    --inner) inner=true ;;
    --archive) archive=$2 && shift ;;
    --node-dir) node_dir=$2 && shift ;;
    --work) work=$2 && shift ;;
    --wine-prefix) wine_prefix=$2 && shift ;;
    --choose) choose=true ;;
    *) e2e_fail "unknown argument $1" ;;
    esac
    shift
done
[[ -n $archive && -n $node_dir && -n $work ]] ||
    e2e_fail "usage: kit_e2e.sh --archive ZIP|TAR.GZ --node-dir DIR --work DIR [--choose] [--wine-prefix DIR]"
# Absolute: the start-demo scripts change into the unpacked folder.
work=$(realpath -m "$work")
node_dir=$(realpath -m "$node_dir")
windows=false
[[ $archive == *.zip ]] && windows=true
choose_args=()
$choose && choose_args=(--choose)

if ! $inner; then
    e2e_require_namespaces
    e2e_require_program chromium chromium
    e2e_require_program node nodejs
    [[ -f $archive ]] || e2e_fail "no archive $archive (scripts/package.sh builds it)"
    [[ -d $node_dir/node_modules/playwright-core ]] || e2e_fail "playwright-core missing in $node_dir (web_setup.sh)"
    rm -rf "$work"
    mkdir -p "$work/unpacked"
    if $windows; then
        e2e_require_program unzip unzip
        unzip -q "$archive" -d "$work/unpacked"
        # A prepared prefix is copied from where e2e_wine_prefix looks for one.
        e2e_wine_prefix "${wine_prefix:-$work/none}/../VESKAR_Network_Gateway_Win64.exe" "$work"
    else
        tar -xzf "$archive" -C "$work/unpacked"
    fi
    top=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
    [[ -d $top/web/demo ]] || e2e_fail "the archive has no web/demo folder"
    for file in bzImage initrd.img bios.bin vgabios.bin; do
        [[ -s $top/web/demo/build/guest/$file ]] || e2e_fail "the archive does not ship the demo guest's $file"
    done
    if $choose; then
        mkdir -p "$work/own"
        mv "$top/web/demo/build/guest" "$work/own/guest"
    fi
    e2e_run_inner "$RUN_BUDGET" "$work/driver.log $work/gateway.out $work/gateway.err" \
        --archive "$archive" --node-dir "$node_dir" --work "$work" "${choose_args[@]}"
fi

# ---- Inside the namespace ----------------------------------------------------------------
trap e2e_stop_all EXIT
e2e_setup_namespace "$work"
if $windows; then
    trap 'e2e_stop_all; e2e_wine_stop' EXIT
    e2e_wine_start "$work"
fi
top=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)

mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/big.bin"
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
e2e_start_host_servers "$work" "$UPLOAD_PORT" "udp.$E2E_NAME" 203.0.113.7

# The browser that the gateway asks for: xdg-open on Linux, and under Wine too (Wine's
# browser hands web addresses to it). It writes down the URL and nothing else.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOS
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened.txt"
EOS
chmod 755 "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

e2e_log "starting the gateway as the archive's start-demo script does"
if $windows; then
    # By its full path, as a double-click in Explorer starts it (Wine's cmd would read a bare
    # "start-demo.cmd" as its START command).
    script=$(setarch -R wine winepath -w "$top/start-demo.cmd" 2>/dev/null)
    (cd "$top" && exec setarch -R wine cmd /c "$script") >"$work/gateway.out" 2>"$work/gateway.err" &
else
    "$top/start-demo.sh" >"$work/gateway.out" 2>"$work/gateway.err" &
fi
E2E_PIDS+=($!)
gateway_pid=$!
if ! e2e_wait_for_line "$work/opened.txt" '^http://127\.0\.0\.1:8765/#url=ws://127\.0\.0\.1:8765/bridge&token=[0-9a-f]{32}$' 60; then
    e2e_dump "$work/gateway.out" "$work/gateway.err" "$work/opened.txt"
    e2e_fail "the gateway did not ask for the browser on its page within 60 s"
fi
page_url=$(head -n1 "$work/opened.txt")
e2e_log "the gateway asked the browser for ${page_url%%#*}#..."
grep -q "Web page:" "$work/gateway.out" || e2e_fail "the banner names no web page"

mode="the demo guest that the archive ships"
driver_choose=()
if $choose; then
    mode="a guest chosen on the page"
    driver_choose=(--choose "$work/own")
fi
e2e_log "Chromium opens the page and boots $mode"
status=0
HOME="$work" NODE_PATH="$node_dir/node_modules" timeout 340 node "$here/web/driver.mjs" \
    --page "$page_url" "${driver_choose[@]}" \
    --url "http://$E2E_NAME/big.bin" --sha256 "$big_sha" \
    --profile "$work/profile" --screenshot "$work/page.png" >"$work/driver.log" 2>&1 || status=$?
grep -E '^(WEB-RESULT|WEB-TIMING|driver:|page error)' "$work/driver.log" || true
e2e_log "screenshot: $work/page.png"

if ! kill -0 "$gateway_pid" 2>/dev/null; then
    e2e_dump "$work/gateway.out" "$work/gateway.err"
    e2e_fail "the gateway process ended during the run"
fi
if ((status != 0)); then
    e2e_dump "$work/driver.log" "$work/gateway.out" "$work/gateway.err" "$work/servers.log"
    e2e_fail "the guest in Chromium did not pass every check (driver status $status)"
fi
echo "PASSED: unpacked $(basename "$archive"), started as its start-demo script does: the guest ($mode) is online"
