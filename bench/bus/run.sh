#!/bin/sh
# bench/bus/run.sh BUILD_DIR: the app daemon's bus and supervision figures.
#   - p50/p99 latency of "list" and of "getstats" passed on to an app, against a trivial call
#     through the same broker, with 50 registered apps, 1000 calls each;
#   - delay from an app's exit to its restart, over 20 restarts (4 apps, 5 restarts each);
#   - the daemon's resident memory when idle, with 0 and with 50 running apps;
#   - p50/p99 of "list" and the restart delay of crash-looping apps while an install waits on
#     a server that trickles its body, against "list" before the install began;
#   - start-up with 200 registered apps: from the object's publication to the first "list".
# Prefer a build without sanitizers (scripts/build.sh plain) for figures worth recording.
set -eu
# From scripts/bench.sh the programs come from $GW_BIN.
if [ -n "${GW_BIN:-}" ] && [ $# -eq 0 ]; then
    build=$(dirname "$GW_BIN")
else
    build=${1:?usage: run.sh BUILD_DIR}
fi
bin=$(cd "$build/bin" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
calls=${CALLS:-1000}

GATEWAY_ROOT=$(mktemp -d /tmp/gwbench.XXXXXX)
export GATEWAY_ROOT
# The apps run contained, under users of their own: they pass through the root as through "/".
chmod 0755 "$GATEWAY_ROOT"
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    rm -rf "$GATEWAY_ROOT"
}
trap cleanup EXIT INT TERM

sock=$GATEWAY_ROOT/var/run/ubus/ubus.sock
mkdir -p "$GATEWAY_ROOT/quarn/bin" "$GATEWAY_ROOT/var/run/ubus" "$GATEWAY_ROOT/pkgs"
printf 'dest root /quarn/apps\ndest ram /tmp\nlists_dir ext /var/opkg-lists\narch benchx 10\n' \
    >"$GATEWAY_ROOT/quarn/bin/opkg.conf"
cp "$bin/opkg" "$GATEWAY_ROOT/quarn/bin/opkg"
"$bin/ubusd" -s "$sock" >"$GATEWAY_ROOT/ubusd.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done

# add_app NAME MODE CONTROL_LINE
add_app() {
    sh "$src/tests/fixtures/ipk/mkipk.sh" -n "$1" -a benchx -k "$3" -x "$bin/gwtestapp" \
        "$GATEWAY_ROOT/pkgs/$1.ipk"
    "$GATEWAY_ROOT/quarn/bin/opkg" install "$GATEWAY_ROOT/pkgs/$1.ipk" >/dev/null
    echo "$2" >"$GATEWAY_ROOT/quarn/apps/$1/files/mode"
}

start_daemon() {
    "$bin/ostrel" >/dev/null 2>"$GATEWAY_ROOT/ostrel.log" &
    daemon=$!
    pids="$pids $daemon"
    for _ in $(seq 100); do "$bin/ubus" -s "$sock" list quarnd.ostrel >/dev/null 2>&1 && break; sleep 0.1; done
}

stop_daemon() {
    kill -TERM "$daemon"
    wait "$daemon" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

call() { "$bin/ubus" -s "$sock" -S call quarnd.ostrel "$@" >/dev/null || true; }

# restart_delays: the delays of the four crash-looping apps, each exit paired with the next
# start, sorted into $GATEWAY_ROOT/delays; sets count, p50, p99.
restart_delays() {
    for i in 1 2 3 4; do
        d=$GATEWAY_ROOT/quarn/apps/or${id}_$i/data
        awk 'NR == FNR { exits[NR] = $1; n = NR; next } FNR > 1 && FNR - 1 <= n { print $1 - exits[FNR - 1] }' \
            "$d/exits.log" "$d/starts.log"
    done | sort -n >"$GATEWAY_ROOT/delays"
    count=$(wc -l <"$GATEWAY_ROOT/delays" | tr -d ' ')
    p50=$(awk -v n="$count" 'NR == int(n / 2) + 1' "$GATEWAY_ROOT/delays")
    p99=$(awk -v n="$count" 'NR == int((n * 99 + 99) / 100)' "$GATEWAY_ROOT/delays")
}

echo "machine: $(uname -m), $(nproc) cores; build: $build"

# Idle memory with no apps.
start_daemon
sleep 2
rss0=$(rss_kb "$daemon")
echo "idle memory, 0 apps: $rss0 kB"
stop_daemon

# 50 apps: 49 that run until stopped, one that publishes its object; all started at boot.
id=$$
for i in $(seq 1 49); do add_app "ob${id}_$i" "long 100000" "Disable: 0"; done
add_app "ob${id}_obj" "obj $sock" "Disable: 0"
# The broker's access lists are not read here: the app that publishes runs trusted.
mkdir -p "$GATEWAY_ROOT/etc/ostrel"
echo "ob${id}_obj" >"$GATEWAY_ROOT/etc/ostrel/trusted_apps"
start_daemon
for i in $(seq 1 49); do call run "{\"appname\":\"ob${id}_$i\"}"; done
call run "{\"appname\":\"ob${id}_obj\"}"
for _ in $(seq 100); do grep -q published "$GATEWAY_ROOT/quarn/apps/ob${id}_obj/files/calls.log" 2>/dev/null && break; sleep 0.1; done
sleep 2
rss50=$(rss_kb "$daemon")
echo "idle memory, 50 apps: $rss50 kB"
echo "BENCH|ostrel resident memory idle, 0 / 50 apps|$rss0 / $rss50 kB|-|-"
echo "latency with 50 apps, $calls calls each:"
"$bin/bench_bus_client" "$sock" "ob${id}_obj" "$calls" | tee "$GATEWAY_ROOT/latency"
awk '{ printf "BENCH|bus call latency p50 / p99: %s (50 apps, %s calls)|%s / %s us|-|-\n", $1, $3, $5, $8 }' \
    "$GATEWAY_ROOT/latency"
stop_daemon

# Restart delay: 4 apps that exit at once give 5 restarts each before the crash loop ends them.
for i in 1 2 3 4; do add_app "or${id}_$i" quick "Disable: 1"; done
start_daemon
for i in 1 2 3 4; do call run "{\"appname\":\"or${id}_$i\"}"; done
sleep 32
stop_daemon
restart_delays
max=$(tail -n1 "$GATEWAY_ROOT/delays")
echo "restart delay over $count restarts: p50 ${p50} ms  p99 ${p99} ms  max ${max} ms (target 5000 ms, within 20 ms at p99)"
met=$(awk -v p="$p99" 'BEGIN { print (p >= 4980 && p <= 5020) ? "yes" : "no" }')
echo "BENCH|app restart delay p50 / p99 over $count restarts|$p50 / $p99 ms|5000 ms, p99 within 20 ms|$met"

# The same crash loops and "list" calls while an install waits on a server that trickles its
# body (one byte every 0.2 s): the daemon must not notice the install.
portfile=$GATEWAY_ROOT/trickle.port
"$bin/http_script_server" trickle "$portfile" >/dev/null 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.1; done
# The crash-looping apps are started once the install is under way, not in the burst of starts
# at boot, whose spawns would delay the first restarts.
for i in 1 2 3 4; do
    rm -f "$GATEWAY_ROOT/quarn/apps/or${id}_$i/data/"*.log
    sed -i 's/^Disable: 0/Disable: 1/' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/or${id}_$i.control"
done
mkdir -p "$GATEWAY_ROOT/tmp"
start_daemon
"$bin/bench_bus_client" "$sock" - "$calls" | tee "$GATEWAY_ROOT/idle.latency"
"$bin/ubus" -s "$sock" -t 600 call quarnd.ostrel install \
    "{\"url\":\"http://127.0.0.1:$(cat "$portfile")/t.ipk\"}" >/dev/null 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do [ -s "$GATEWAY_ROOT/tmp/ap-plugin.ipk" ] && break; sleep 0.1; done
for i in 1 2 3 4; do call run "{\"appname\":\"or${id}_$i\"}"; done
"$bin/bench_bus_client" "$sock" - "$calls" | tee "$GATEWAY_ROOT/busy.latency"
sleep 32
[ -s "$GATEWAY_ROOT/tmp/ap-plugin.ipk" ] || echo "warning: the install ended before the measurement did"
stop_daemon
restart_delays
idle99=$(awk '{ print $8 }' "$GATEWAY_ROOT/idle.latency")
busy50=$(awk '{ print $5 }' "$GATEWAY_ROOT/busy.latency")
busy99=$(awk '{ print $8 }' "$GATEWAY_ROOT/busy.latency")
met=$(awk -v b="$busy99" -v i="$idle99" 'BEGIN { print (b <= 2 * i) ? "yes" : "no" }')
echo "BENCH|list p50 / p99 during a trickling install (54 apps, $calls calls; idle p99 $idle99 us)|$busy50 / $busy99 us|p99 <= 2 x idle|$met"
met=$(awk -v p="$p99" 'BEGIN { print (p <= 5020) ? "yes" : "no" }')
echo "BENCH|app restart delay p50 / p99 during a trickling install, $count restarts|$p50 / $p99 ms|p99 <= 5020 ms|$met"

# Start-up with 200 registered apps (the 54 above start at boot): from the object's publication to the
# answer of the first "list", which waits for the registry, the preinstall scan and the
# search for stale copies.
for i in $(seq 1 146); do add_app "os${id}_$i" quick "Disable: 1"; done
apps=$(( $("$GATEWAY_ROOT/quarn/bin/opkg" list | wc -l) ))
"$bin/ostrel" >/dev/null 2>"$GATEWAY_ROOT/ostrel.log" &
daemon=$!
pids="$pids $daemon"
"$bin/bench_bus_client" "$sock" startup | tee "$GATEWAY_ROOT/startup"
stop_daemon
first=$(awk '{ print $7 }' "$GATEWAY_ROOT/startup")
met=$(awk -v f="$first" 'BEGIN { print (f <= 300) ? "yes" : "no" }')
echo "BENCH|start-up with $apps apps: first list answered after publication|$first ms|<= 300 ms|$met"
