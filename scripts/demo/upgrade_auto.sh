# The automatic upgrade on the debug timetable (sourced by scripts/demo.sh after lib.sh).
# tarnel -t DAY -h HOUR -f MINUTE puts the daemon on the debug timetable: HOUR:MINUTE is the
# debug moment, and DAY (a day of the month, 1 to 31) only switches the timetable on together
# with the other two, its value not used as a date. The daemon's crontab fetches the policy
# five minutes before the moment, its check follows a minute later, the download 20 s after
# that, and with REBOOT=IM the gateway is asked to reboot at once.

# shellcheck disable=SC2154 # bin is set by lib.sh
up_policy() { demo_write_policy REBOOT=IM; }

# The clock time of the epoch $1.
hm() { date -d "@$1" +%H:%M; }

up_start() {
    step "the upgrade, automatic: tarnel on the debug timetable"
    CRONLOG=$ROOT/var/log/crond.log
    # The crontab minute: the first minute boundary at least 8 s ahead, time enough for the
    # daemon to write its crontab and crond to read it. 60 s after start-up the daemon builds
    # its plan again and restarts crond, which must not fall close to that minute: when it
    # would, start the daemon a little later instead.
    now=$(date +%s)
    M=$(( (now + 8 + 59) / 60 * 60 ))
    ahead=$((M - now))
    if [ "$ahead" -ge 54 ] && [ "$ahead" -le 68 ]; then
        say "starting tarnel $((ahead - 53)) s later, so that its own crond restart misses $(hm "$M")"
        sleep $((ahead - 53))
    fi
    # The debug moment is five minutes after the crontab's.
    at=$((M + 300))
    day=$(date -d "@$at" +%-d) hour=$(date -d "@$at" +%-H) min=$(date -d "@$at" +%-M)
    say "tarnel -t $day -h $hour -f $min: the policy script runs at $(hm "$M"), the check at $(hm $((M + 60))):20"
    start_tarnel -t "$day" -h "$hour" -f "$min"
    # The clock is synchronised: the daemon builds its plan now instead of in a minute.
    "$bin/smdctl" time-state 2 >/dev/null || true
    wait_until 10 "waiting for the debug plan" has "$TLOG" "download policy at "
    check "plan: download the policy at $(hm "$M"):20" has "$TLOG" "download policy at $(hm "$M"):20"
    check "tarnel restarted crond with its crontab" test -s "$ROOT/var/run/crond.pid"
    lead=$((M - $(date +%s)))
    [ "$lead" -ge 1 ] || fail "crond came up too late for $(hm "$M") (a busy machine?)"
    ok "crond is up ${lead} s before $(hm "$M")"
    say "crontab $ROOT/var/spool/cron/crontabs/dl_policy:"
    show "$ROOT/var/spool/cron/crontabs/dl_policy" 1
    say "the cycle now runs by itself; meanwhile, the apps"
}

up_finish() {
    step "the upgrade, continued"
    wait_until "$(tn_until $((M + 30)))" "waiting for crond to run the policy script at $(hm "$M")" \
        has "$CRONLOG" "USER dl_policy pid"
    ok "crond ran the crontab's job: $(grep -F "USER dl_policy pid" "$CRONLOG" | head -n 1 | sed 's/.*cmd //' | cut -c1-60)..."
    wait_until "$(tn_until $((M + 70)))" "waiting for the script to fetch the policy (20 s later)" \
        has "$ROOT/httpd.log" "url:/ZDF/policy.conf"
    ok "the script fetched the policy from httpd"
    wait_until "$(tn_until $((M + 110)))" "waiting for tarnel to check the policy at $(hm $((M + 60))):20" \
        has "$TLOG" "new version found, need upgrade"
    log_lines "$TLOG" "current ver:|new ver:|new version found"
    ok "tarnel found firmware 1235 newer than 1234"
    wait_until 10 "waiting for the download timer" has "$TLOG" "create timer to download fw after 20s"
    wait_until 60 "waiting for the download (20 s after the check)" has "$TLOG" "image written"
    up_verify_flash
    check "state file: $(cat "$ROOT/var/needUpgrade" 2>/dev/null)" \
        grep -qx "state=3 csver=CS-1.2.35 inver=1235" "$ROOT/var/needUpgrade"
    wait_until 10 "waiting for the reboot request" test -s "$ROOT/var/smd/reboots"
    check "reboot requested at once: $(head -n 1 "$ROOT/var/smd/reboots")" \
        grep -q "reboot requested by 5015" "$ROOT/var/smd/reboots"
    headline "upgrade (automatic, debug timetable): crond fetched the policy at $(hm "$M"):20," \
        "tarnel checked it, downloaded firmware 1235 over TLS (server certificate verified" \
        "against the demo CA) and wrote it to the flash; state 3, marker set, reboot requested at once"
}

