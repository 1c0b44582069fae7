#!/bin/sh
# Idle cost and memory of both daemons, and the size of their 32-bit ARM binaries.
# Prints BENCH| rows (see scripts/bench.sh). IDLE_SECONDS shortens the idle watch.
set -eu
: "${GW_BIN:?}" "${GW_TESTLIB:?}"
# The daemons as a gateway ships them (optimised for size), when the runner built them.
GW_BIN=${GW_SIZE_BIN:-$GW_BIN}
idle=${IDLE_SECONDS:-60}
# shellcheck source=SCRIPTDIR/../../tests/integration/lib.sh
. "$GW_TESTLIB/lib.sh"
# shellcheck source=SCRIPTDIR/../../tests/integration/lib_cms.sh
. "$GW_TESTLIB/lib_cms.sh"
# shellcheck source=SCRIPTDIR/../../tests/integration/lib_ostrel.sh
. "$GW_TESTLIB/lib_ostrel.sh"

ost_setup                       # root, package tool, broker
mkdir -p "$GATEWAY_ROOT/var/spool/cron/crontabs"
cms_start_smd
cms_start_tarnel
ost_start
wait_log 20 "$GATEWAY_ROOT/tarnel.log" "policy file url" || fail "tarnel did not start"
# tarnel's first timer builds the day's plan 60 s after start-up; idle means after that, when
# its next timer is hours away.
echo "waiting for tarnel's first plan (60 s after start-up)"
wait_log 90 "$GATEWAY_ROOT/tarnel.log" "download policy at" || fail "tarnel made no plan"
sleep 2

# field N of /proc/PID/stat (after the command name)
stat_field() { sed 's/.*) //' "/proc/$1/stat" | awk -v n="$2" '{print $(n-2)}'; }
vcs() { awk '/^voluntary_ctxt_switches/{print $2}' "/proc/$1/status"; }
cpu_ticks() { echo $(( $(stat_field "$1" 14) + $(stat_field "$1" 15) )); }
kib() { awk -v k="$2" '$1==k":"{print $2}' "/proc/$1/smaps_rollup"; }

v0_tarnel=$(vcs "$TARNEL_PID"); c0_tarnel=$(cpu_ticks "$TARNEL_PID")
v0_ostrel=$(vcs "$OST_PID"); c0_ostrel=$(cpu_ticks "$OST_PID")
echo "watching both daemons idle for ${idle} s"
i=0
while [ $i -lt "$idle" ]; do sleep 10; i=$((i + 10)); echo "  ${i}/${idle} s"; done
report() {
    d=$1 pid=$2 v0=$3 c0=$4
    wake=$(( $(vcs "$pid") - v0 ))
    cpu=$(( $(cpu_ticks "$pid") - c0 ))
    echo "BENCH|$d idle wake-ups over ${idle} s (voluntary switches)|$wake|0|$([ "$wake" = 0 ] && echo yes || echo no)"
    echo "BENCH|$d idle CPU time over ${idle} s (clock ticks)|$cpu|0|$([ "$cpu" = 0 ] && echo yes || echo no)"
    pss=$(kib "$pid" Pss); priv=$(( $(kib "$pid" Private_Clean) + $(kib "$pid" Private_Dirty) ))
    echo "BENCH|$d PSS after start-up (x86-64, -Os build)|${pss} KiB|<= 1024 KiB|$([ "$pss" -le 1024 ] && echo yes || echo no)"
    echo "BENCH|$d private memory after start-up (x86-64, -Os build)|${priv} KiB|<= 400 KiB|$([ "$priv" -le 400 ] && echo yes || echo no)"
}
report tarnel "$TARNEL_PID" "$v0_tarnel" "$c0_tarnel"
report ostrel "$OST_PID" "$v0_ostrel" "$c0_ostrel"

if [ -n "${GW_ARM_BIN:-}" ] && [ -x "$GW_ARM_BIN/tarnel" ]; then
    for d in tarnel ostrel; do
        t=$(mktemp)
        arm-linux-gnueabihf-strip -o "$t" "$GW_ARM_BIN/$d"
        sz=$(( $(stat -c %s "$t") / 1024 ))
        rm -f "$t"
        echo "BENCH|$d stripped 32-bit ARM binary|${sz} KiB|<= 150 KiB|$([ "$sz" -le 150 ] && echo yes || echo no)"
    done
fi
