#!/bin/sh
# The run's own steps inside the gateway, started by busybox init once the start-up scripts are
# done. Every line for the host starts with "vm: "; the host reads the console. The steps
# depend on the boot (counted on /data):
#   boot 1: both daemons ready, [their memory], the apps' life cycle, then the automatic upgrade
#           on the debug timetable up to the reboot request, which reboots the machine;
#   boot 2: the flashed firmware runs, the daemons came back, and the same policy finds nothing
#           newer; [the fetch figures]; then "vm: PASSED" and power-off.
# Settings from the kernel command line: gw.measure=1 (the figures), gw.fw=http (the image
# over plain http instead of https).
# shellcheck disable=SC1091 # written by vm.sh
. /etc/default/platform
# shellcheck source=clock.sh
. /etc/vm/clock.sh
BUS=/var/run/ubus/ubus.sock
LOG=/var/log/messages
# What the servers serve is copied to /var, whose file times busybox can read in any year
# (guest/rcS).
WWW=/var/www
TLSWWW=/var/tlswww
PORT=8080
TLS_PORT=8443
MODEL=GWVM
APP=vmapp
RESULTS=/data/vm/results

say() { echo "vm: $*"; }
ok() {
    say "ok: $*"
    echo "ok $*" >>"$RESULTS"
}
fail() {
    say "FAILED: $*"
    echo "FAILED $*" >>"$RESULTS"
    sync
    say "log of this boot:"
    tail -n 60 "$LOG" | sed 's/^/vm:  | /'
    finish 1
}
finish() {
    sync
    [ "$1" = 0 ] && say PASSED || say "FAILED (status $1)"
    poweroff
    sleep 600
}
check() {
    text=$1
    shift
    if "$@" >/dev/null 2>&1; then ok "$text"; else fail "$text"; fi
}
uptime_s() { cut -d' ' -f1 /proc/uptime; }
uptime_int() { cut -d. -f1 /proc/uptime; }
# wait_until SECONDS TEXT CMD...: polls CMD every 0.2 s; fails after SECONDS.
wait_until() {
    limit=$1 text=$2
    shift 2
    end=$(($(uptime_int) + limit))
    until "$@" >/dev/null 2>&1; do
        [ "$(uptime_int)" -ge "$end" ] && fail "$text: nothing after $limit s"
        sleep 0.2
    done
}
has() { grep -qF -- "$2" "$1"; }
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^gw\.$1=//p"; }

mkdir -p /data/vm
boot=$(($(cat /data/vm/boots 2>/dev/null || echo 0) + 1))
echo $boot >/data/vm/boots
sync
say "boot $boot at $(ymd_hms "$(now_s)") UTC, kernel $(uname -r) $(uname -m), running firmware $(cat /etc/svn_info)"

# ---- the operator's servers, inside the gateway on 127.0.0.1 (nothing leaves the machine)
start_servers() {
    cp -r /srv/www "$WWW"
    mkdir -p "$TLSWWW"
    busybox httpd -p "127.0.0.1:$PORT" -h "$WWW"
    (cd "$TLSWWW" && exec openssl s_server -HTTP -quiet -accept "127.0.0.1:$TLS_PORT" \
        -cert /srv/tls/server.pem -key /srv/tls/server.key) >/var/log/tls.log 2>&1 &
    wait_until 20 "httpd up" wget -q -O /dev/null "http://127.0.0.1:$PORT/app.ipk"
}

daemons_ready() {
    has "$LOG" "policy file url:" && ubus -s "$BUS" list quarnd.ostrel
}

wait_ready() {
    wait_until 120 "both daemons ready" daemons_ready
    READY=$(uptime_s)
    ok "tarnel read its configuration and ostrel published quarnd.ostrel, $READY s after the kernel started"
}

# ---- figures: memory of each daemon after start-up; the 16 MiB image's fetch
mem_of() {
    pid=$(pidof "$1" | cut -d' ' -f1)
    awk -v n="$1" -v pid="$pid" '/^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { priv += $2 }
        /^Rss:/ { rss = $2 }
        END { printf "%s (pid %s): Rss %d KiB, Pss %d KiB, private %d KiB\n", n, pid, rss, pss, priv }' \
        "/proc/$pid/smaps_rollup"
}

measure_memory() {
    say "figure: $(mem_of tarnel)"
    say "figure: $(mem_of ostrel)"
}

# On the second boot, once the daemons are idle: three rounds of the daemon's fetch (run by
# fetch_bench into a root of its own) and of busybox wget, of the same image from httpd.
measure_fetch() {
    mkdir -p /tmp/fb/data
    head -c $((16 * 1024 * 1024 - 76)) /dev/urandom >/tmp/payload
    gwimage /tmp/payload 9001 "$WWW/big.img" >/dev/null
    rm -f /tmp/payload
    for round in 1 2 3; do
        t0=$(uptime_s)
        out=$(GATEWAY_ROOT=/tmp/fb fetch_bench fetch "http://127.0.0.1:$PORT/big.img")
        t1=$(uptime_s)
        cmp -s /tmp/fb/data/flash.img "$WWW/big.img" || fail "fetch_bench: flash differs ($out)"
        rm -f /tmp/fb/data/flash.img
        t2=$(uptime_s)
        wget -q -O /dev/null "http://127.0.0.1:$PORT/big.img"
        t3=$(uptime_s)
        body=$(echo "$out" | tr ' ' '\n' | sed -n 's/^body_s=//p')
        say "figure: 16 MiB fetch round $round: $(awk -v b="$body" "BEGIN { t = $t1 - $t0; w = $t3 - $t2
            printf \"tarnel's fetch %.2f s (body %.2f s; the rest is validation and flash write),\", t, b
            printf \" busybox wget %.2f s; ratio body/wget %.2f, whole/wget %.2f\", w, b / w, t / w }")"
    done
    rm -f "$WWW/big.img"
}

# ---- the apps' life cycle
call() {
    R=$(ubus -s "$BUS" -S -t 60 call quarnd.ostrel "$1" "$2" 2>&1)
}
result_ok() { echo "$R" | grep -q '"result":0'; }
app_obj() { ubus -s "$BUS" list "$APP"; }
app_status() { ubus -s "$BUS" -S call quarnd.ostrel list | grep -q "\"name\":\"$APP\".*\"status\":\"$1\"\|\"status\":\"$1\".*\"name\":\"$APP\""; }

apps() {
    call install "{\"url\":\"http://127.0.0.1:$PORT/app.ipk\"}"
    check "install $APP from httpd: $R" result_ok
    check "its program is under /quarn/apps/$APP" test -x "/quarn/apps/$APP/files/$APP"
    call run "{\"appname\":\"$APP\"}"
    check "run: $R" result_ok
    wait_until 60 "the app's object $APP" app_obj
    # The pid from the app daemon's list (busybox's pidof cannot read /proc past 2038).
    pid=$(ubus -s "$BUS" -S call quarnd.ostrel list | sed -n "s/.*\"name\":\"$APP\"[^}]*\"pid\":\([0-9]*\).*/\1/p")
    check "$APP runs as pid $pid and publishes its object" kill -0 "$pid"
    say "  $APP's cgroup: $(tr '\n' ' ' <"/proc/$pid/cgroup" 2>/dev/null)"
    call postmsg "{\"appname\":\"$APP\",\"message\":{\"greeting\":\"hello\"}}"
    case $R in
    *hello*) ok "postmsg answered by the app's own object: $R" ;;
    *) fail "postmsg: $R" ;;
    esac
    call stop "{\"appname\":\"$APP\"}"
    check "stop: $R" result_ok
    wait_until 30 "pid $pid ends" sh -c "! kill -0 $pid"
    check "listed as stopped" app_status stopped
    call uninstall "{\"appname\":\"$APP\"}"
    check "uninstall: $R" result_ok
    check "its files are gone" test ! -e "/quarn/apps/$APP/files/$APP"
}

# ---- the upgrade
# The image of firmware 1235 (300 kB), served by httpd and, as a whole answer, by the https server.
make_image() {
    head -c 300000 /dev/urandom >/tmp/payload
    gwimage /tmp/payload 1235 "$WWW/fw.img" >/dev/null || fail "gwimage"
    rm -f /tmp/payload
    { printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$(wc -c <"$WWW/fw.img")"
        cat "$WWW/fw.img"; } >"$TLSWWW/fw.img"
}

write_policy() {
    fw=https://127.0.0.1:$TLS_PORT/fw.img
    [ "$(arg fw)" = http ] && fw=http://127.0.0.1:$PORT/fw.img
    printf '%s\n' "[$MODEL]" BOARDID=BRD-7 VERCHECK=Y FWINVER=1235 FWCSVER=CS-1.2.35 \
        "FWURL=$fw" REBOOT=IM >"$WWW/ZDF/policy.conf"
    say "policy: firmware 1235 at $fw, reboot at once"
}

upgrade() {
    M=$(cat /var/run/vm.cron_minute)
    smdctl time-state 2 >/dev/null
    wait_until 30 "the debug plan" has "$LOG" "download policy at "
    check "plan: crontab minute $(hm "$M"), the policy fetched at $(hm "$M"):20" \
        has "$LOG" "download policy at $(hm "$M"):20"
    say "  crontab: $(cat /var/spool/cron/crontabs/dl_policy)"
    [ "$(now_s)" -lt "$M" ] || fail "the plan came after its crontab minute"
    apps
    # The check 80 s after the crontab minute; when it finds no policy, the daemon fetches it
    # itself and checks again a minute later.
    wait_until $((M + 200 - $(now_s))) "the check of the policy" has "$LOG" "new version found, need upgrade"
    if has /var/log/crond.log "USER dl_policy pid"; then
        ok "crond ran the crontab's job at $(hm "$M"), which fetched the policy"
    elif [ "$M" -lt 2147483648 ]; then
        fail "crond did not run the crontab's job at $(hm "$M")"
    else
        say "  crond (busybox's, 32-bit time_t) runs no job past January 2038: the daemon fetched the policy itself"
    fi
    ok "tarnel found firmware 1235 newer than $(cat /etc/svn_info)"
    wait_until 120 "the image written" has "$LOG" "image written"
    check "flash /data/flash.img holds the served image" cmp -s /data/flash.img "$WWW/fw.img"
    case $(arg fw) in
    http) ;;
    *) check "the server's certificate was verified" has "$LOG" "server certificate verified for 127.0.0.1" ;;
    esac
    wait_until 20 "the marker" grep -qx 1 /data/remote_upgrade_flag
    ok "marker /data/remote_upgrade_flag says 1"
    say "  state file: $(cat /var/needUpgrade)"
    wait_until 30 "the reboot request" has "$LOG" "rebooting: reboot"
    ok "tarnel asked for the reboot; smd reboots the machine"
    sync
}

# ---- boot 2: the flashed version runs and the same policy finds nothing newer
after_reboot() {
    check "the flashed firmware 1235 runs" grep -qx 1235 /etc/svn_info
    check "the first boot's checks all passed" sh -c "! grep -q ^FAILED $RESULTS"
    out=$(smdctl check-ver)
    check "manual version check asked: $out" test "$out" = "reply status=0"
    wait_until 60 "the check's decision" has "$LOG" "no need upgrade"
    ok "the same policy finds nothing newer than 1235"
    grep -E "current ver:|new ver:|no need upgrade" "$LOG" | cut -c1-140 | sed 's/^/vm:  | /'
}

# What the clock looks like to the daemons and to the rest of the system.
show_time() {
    now=$(now_s)
    say "clock: $(ymd_hms "$now") UTC, time_t $now; busybox's date (32-bit time_t) says: $(date -u '+%Y-%m-%d %H:%M:%S' 2>&1)"
    grep -E "create (check policy|download fw) timer" "$LOG" | tail -n 2 | sed 's/.*tarnel_/tarnel_/' | sed 's/^/vm:  | /'
    grep -F "ostrel: " "$LOG" | grep -E ' [0-9]{4}-[0-9]{2}-[0-9]{2} ' | tail -n 1 | sed 's/.*ostrel: /ostrel: /' | sed 's/^/vm:  | /'
    [ -f /var/needUpgrade ] && say "  state file /var/needUpgrade: $(cat /var/needUpgrade)"
    if [ -f /var/smd/reboots ]; then
        at=$(tail -n 1 /var/smd/reboots | sed 's/.* at //')
        say "  reboot record: $(tail -n 1 /var/smd/reboots) ($(ymd_hms "$at") UTC)"
    fi
}

start_servers
wait_ready
case $boot in
1)
    [ "$(arg measure)" = 1 ] && measure_memory
    make_image
    write_policy
    upgrade
    show_time
    sleep 600
    fail "no reboot within 10 minutes of the request"
    ;;
2)
    write_policy
    after_reboot
    show_time
    [ "$(arg measure)" = 1 ] && measure_fetch
    finish 0
    ;;
*) fail "boot $boot: the run is over" ;;
esac
