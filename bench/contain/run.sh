#!/bin/sh
# bench/contain/run.sh BUILD_DIR: what containment costs an app's start (needs root).
#   - the start itself: a trusted app's spawn call against a contained start (namespace, view,
#     groups, identity), 200 starts each: the time the daemon is held, and the time from the
#     start to the end of an app that ends at once;
#   - the delay from an exit to the restart with 100 contained apps in a crash loop (5
#     restarts each), against the 5000 ms target;
#   - memory: what the control group of an idle contained app is charged (its process, its
#     page tables and the kernel objects of its namespace and mounts) against the process's
#     resident memory, over 20 apps; and the daemon's own resident memory with them.
set -eu
if [ -n "${GW_BIN:-}" ] && [ $# -eq 0 ]; then
    build=$(dirname "$GW_BIN")
else
    build=${1:?usage: run.sh BUILD_DIR}
fi
bin=$(cd "$build/bin" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "containment needs root: nothing measured"; exit 0; }

GATEWAY_ROOT=$(mktemp -d /tmp/gwbench.XXXXXX)
export GATEWAY_ROOT
chmod 0755 "$GATEWAY_ROOT"
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    for g in /sys/fs/cgroup/*/ostrel/ocb"$$"_* /sys/fs/cgroup/ostrel/ocb"$$"_*; do
        [ -d "$g" ] && rmdir "$g" 2>/dev/null || true
    done
    rm -rf "$GATEWAY_ROOT"
}
trap cleanup EXIT INT TERM
sock=$GATEWAY_ROOT/var/run/ubus/ubus.sock
mkdir -p "$GATEWAY_ROOT/quarn/bin" "$GATEWAY_ROOT/var/run/ubus" "$GATEWAY_ROOT/pkgs" "$GATEWAY_ROOT/tmp"
printf 'dest root /quarn/apps\ndest ram /tmp\nlists_dir ext /var/opkg-lists\narch benchx 10\n' \
    >"$GATEWAY_ROOT/quarn/bin/opkg.conf"
cp "$bin/opkg" "$GATEWAY_ROOT/quarn/bin/opkg"
add_app() { # add_app NAME MODE
    sh "$src/tests/fixtures/ipk/mkipk.sh" -n "$1" -a benchx -k "Disable: 1" -x "$bin/gwtestapp" \
        "$GATEWAY_ROOT/pkgs/$1.ipk"
    "$GATEWAY_ROOT/quarn/bin/opkg" install "$GATEWAY_ROOT/pkgs/$1.ipk" >/dev/null
    echo "$2" >"$GATEWAY_ROOT/quarn/apps/$1/files/mode"
}
echo "machine: $(uname -m), $(nproc) cores, kernel $(uname -r); build: $build"

# The start itself.
id=$$
add_app "ocb${id}_s" quick
"$bin/bench_contain" "ocb${id}_s" 200 >"$GATEWAY_ROOT/starts"
echo "start (held: the daemon's time; run: from the start to the end of an app that ends at once):"
cat "$GATEWAY_ROOT/starts"
awk '{ printf "BENCH|app start, %s: trusted / contained p50, p99 (200 starts)|%s, %s / %s, %s us|-|-\n",
         $1 == "held" ? "daemon held" : "start to the end of an app that ends at once", $4, $6, $9, $11 }' \
    "$GATEWAY_ROOT/starts"

"$bin/ubusd" -s "$sock" >"$GATEWAY_ROOT/ubusd.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
call() { "$bin/ubus" -s "$sock" -S call quarnd.ostrel "$@" >/dev/null || true; }
start_daemon() {
    "$bin/ostrel" >/dev/null 2>"$GATEWAY_ROOT/ostrel.log" &
    daemon=$!
    pids="$pids $daemon"
    for _ in $(seq 100); do "$bin/ubus" -s "$sock" list quarnd.ostrel >/dev/null 2>&1 && break; sleep 0.1; done
}
stop_daemon() { kill -TERM "$daemon"; wait "$daemon" 2>/dev/null || true; }

# Memory of 20 idle contained apps.
for i in $(seq 1 20); do add_app "ocb${id}_m$i" "long 100000"; done
start_daemon
for i in $(seq 1 20); do call run "{\"appname\":\"ocb${id}_m$i\"}"; done
sleep 3
charged=0 rss=0
for i in $(seq 1 20); do
    n=ocb${id}_m$i
    g=/sys/fs/cgroup/memory/ostrel/$n/memory.usage_in_bytes
    [ -r "$g" ] || g=/sys/fs/cgroup/ostrel/$n/memory.current
    p=$("$bin/ubus" -s "$sock" -S call quarnd.ostrel list | python3 -c "import json,sys; print([a['pid'] for a in json.load(sys.stdin)['quarnd.ostrel'] if a['name'] == '$n'][0])")
    charged=$((charged + $(cat "$g") / 1024))
    rss=$((rss + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status")))
done
drss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
echo "20 idle contained apps: group charge $((charged / 20)) kB, resident $((rss / 20)) kB each; daemon $drss kB"
echo "BENCH|idle contained app: control group charge / resident memory, each (20 apps)|$((charged / 20)) / $((rss / 20)) kB|-|-"
stop_daemon

# 100 apps in a crash loop, contained, then the same apps trusted.
for i in $(seq 1 100); do add_app "ocb${id}_q$i" quick; done
crash_loops() { # crash_loops WHAT
    start_daemon
    for i in $(seq 1 100); do call run "{\"appname\":\"ocb${id}_q$i\"}"; done
    sleep 33
    stop_daemon
    for i in $(seq 1 100); do
        d=$GATEWAY_ROOT/quarn/apps/ocb${id}_q$i/data
        [ -d "$d" ] || d=$GATEWAY_ROOT/quarn/apps/ocb${id}_q$i/files
        awk 'NR == FNR { exits[NR] = $1; n = NR; next } FNR > 1 && FNR - 1 <= n { print $1 - exits[FNR - 1] }' \
            "$d/exits.log" "$d/starts.log"
        rm -rf "$d/exits.log" "$d/starts.log"
    done | sort -n >"$GATEWAY_ROOT/delays"
    count=$(wc -l <"$GATEWAY_ROOT/delays" | tr -d ' ')
    p50=$(awk -v n="$count" 'NR == int(n / 2) + 1' "$GATEWAY_ROOT/delays")
    p99=$(awk -v n="$count" 'NR == int((n * 99 + 99) / 100)' "$GATEWAY_ROOT/delays")
    met=$(awk -v p="$p99" 'BEGIN { print (p >= 4980 && p <= 5020) ? "yes" : "no" }')
    echo "restart delay, 100 $1 apps in a crash loop, $count restarts: p50 $p50 ms p99 $p99 ms"
    echo "BENCH|app restart delay p50 / p99, 100 $1 apps crash-looping, $count restarts|$p50 / $p99 ms|5000 ms, p99 within 20 ms|$met"
}
crash_loops contained
mkdir -p "$GATEWAY_ROOT/etc/ostrel"
for i in $(seq 1 100); do
    echo "ocb${id}_q$i" >>"$GATEWAY_ROOT/etc/ostrel/trusted_apps"
    rm -rf "$GATEWAY_ROOT/quarn/apps/ocb${id}_q$i/data"
    # "run" turned the start-at-boot switch on: the second round starts as the first did.
    sed -i 's/^Disable: 0/Disable: 1/' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/ocb${id}_q$i.control"
done
crash_loops trusted
