#!/bin/sh
# The main job: installs what is missing, builds, then runs the management daemon stand-in
# (smd) and the upgrade daemon (tarnel) under a temporary GATEWAY_ROOT, and shows tarnel
# attach, register for clock-state events and answer a log-level message sent with smdctl.
#   GW_BUILD=DIR  build directory (default: build/native)
#   GW_KEEP=1     keep the temporary root afterwards
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BUILD:-$src/build/native}

"$src/scripts/setup.sh"
"$src/scripts/build.sh" native "$build"
bin=$build/bin

GATEWAY_ROOT=$(mktemp -d /tmp/gwdemo.XXXXXX)
export GATEWAY_ROOT
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    if [ "${GW_KEEP:-0}" = 1 ]; then echo "demo: files kept under $GATEWAY_ROOT"; else rm -rf "$GATEWAY_ROOT"; fi
}
trap cleanup EXIT INT TERM

# wait_text SECONDS FILE TEXT
wait_text() {
    end=$(( $(date +%s) + $1 ))
    until grep -qF -- "$3" "$2" 2>/dev/null; do
        if [ "$(date +%s)" -ge "$end" ]; then echo "demo: timed out waiting for \"$3\" in $2" >&2; return 1; fi
        sleep 0.1
    done
}
step() { printf '\n=== %s\n' "$*"; }

step "gateway root $GATEWAY_ROOT: data model with debug logging"
mkdir -p "$GATEWAY_ROOT/data"
printf 'log.level=Debug\nautoUpgrade.logLevel=Debug\n' >"$GATEWAY_ROOT/data/mdm.conf"

step "start the management daemon stand-in: smd"
"$bin/smd" >"$GATEWAY_ROOT/smd.log" 2>&1 &
pids="$pids $!"
wait_text 20 "$GATEWAY_ROOT/smd.log" "listening on"
cat "$GATEWAY_ROOT/smd.log"

step "start the upgrade daemon: tarnel"
"$bin/tarnel" >"$GATEWAY_ROOT/tarnel.log" 2>&1 &
tarnel=$!
pids="$tarnel $pids"
wait_text 20 "$GATEWAY_ROOT/tarnel.log" "_EVENT_INTEREST for 0x10000271"
wait_text 20 "$GATEWAY_ROOT/tarnel.log" "policy file url:"
cat "$GATEWAY_ROOT/tarnel.log"

step "smd saw tarnel attach and register for clock-state events (0x10000271)"
grep -E "peer 5015|registered for event" "$GATEWAY_ROOT/smd.log"

step "the web page's log-level message: smdctl log-level 3"
"$bin/smdctl" log-level 3
wait_text 20 "$GATEWAY_ROOT/smd.log" "from 5015 to 41"
grep -F "0x10000860" "$GATEWAY_ROOT/smd.log"

step "a clock-state event, forwarded by smd to the registered tarnel: smdctl time-state 1"
"$bin/smdctl" time-state 1
wait_text 20 "$GATEWAY_ROOT/tarnel.log" "CMS_MSG_TIME_STATE_CHANGED state:1"
tail -n 1 "$GATEWAY_ROOT/tarnel.log"

step "diagnostic dump on SIGUSR1"
kill -USR1 "$tarnel"
wait_text 20 "$GATEWAY_ROOT/tarnel.log" "download policy time:"
sed -n '/Tarnel Debug/,$p' "$GATEWAY_ROOT/tarnel.log"

step "done: tarnel started, registered and answered the log-level message"
