# End to end, automatic, on the debug timetable: the daemon writes its crontab, busybox crond
# runs /etc/dl_policy.sh as the crontab's user, the script fetches the policy from a real HTTP
# server, CHECK_POLICY finds and evaluates it, the download starts 20 s later, the image is
# written and the gateway reboots at once, as the policy says (REBOOT=IM).
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
crondlog=$GATEWAY_ROOT/var/log/crond.log
reboots=$GATEWAY_ROOT/var/smd/reboots

tn_serve_offer REBOOT=IM

started=$(date +%s)
tn_start_debug "$started"
m=$TN_MINUTE
wait_log 10 "$log" "download policy file cron task in debug mode!" || fail "no debug mode"
line="$(date -d "@$m" +%-M) $(date -d "@$m" +%-H) * * * $GATEWAY_ROOT/etc/dl_policy.sh -d 20 -a '$TN_POLICY_URL' &"
[ "$(cat "$GATEWAY_ROOT/var/spool/cron/crontabs/dl_policy")" = "$line" ] ||
    fail "crontab: $(cat "$GATEWAY_ROOT/var/spool/cron/crontabs/dl_policy")"
wait_log 10 "$log" "create check policy timer, dealy" || fail "no check timer"

# crond runs the script as the user "dl_policy"; the script fetches the policy.
wait_log "$(tn_until $((m + 30)))" "$crondlog" "USER dl_policy pid" || fail "crond did not run the job"
grep -F "USER dl_policy pid" "$crondlog" | grep -qF "$GATEWAY_ROOT/etc/dl_policy.sh -d 20" ||
    fail "crond ran something else"
grep -qF "ignoring file 'dl_policy'" "$crondlog" && fail "crond skipped the crontab"
wait_for "$(tn_until $((m + 70)))" test -f "$GATEWAY_ROOT/var/policy.conf" ||
    fail "the script fetched no policy"
grep -qF "url:/ZDF/policy.conf" "$GATEWAY_ROOT/httpd.log" || fail "the server saw no request"

# CHECK_POLICY at the minute after the crontab's, second 20: found, evaluated, positive.
wait_log "$(tn_until $((m + 110)))" "$log" "new version found, need upgrade" ||
    fail "the policy was not evaluated"
wait_log 5 "$log" "create timer to download fw after 20s" || fail "no download timer"
grep -qF "policy file not exist" "$log" && fail "the check missed the fetched policy"
evaluated=$(date +%s)
[ -f "$GATEWAY_ROOT/var/policy.conf" ] && fail "policy file left behind"

wait_log 60 "$log" "image written" || fail "the automatic download wrote no image"
waited=$(( $(date +%s) - evaluated ))
[ "$waited" -ge 18 ] || fail "the download started ${waited}s after the evaluation, expected 20"
cmp -s "$GATEWAY_ROOT/data/flash.img" "$TN_WWW/fw.img" || fail "flash differs from the image"
wait_for 10 grep -qx 1 "$GATEWAY_ROOT/data/remote_upgrade_flag" || fail "marker file"
wait_for 10 test -s "$reboots" || fail "no immediate reboot request"
grep -q "reboot requested by 5015" "$reboots" || fail "reboot record: $(cat "$reboots")"
wait_for 10 grep -qx "state=3 csver=CS-1.2.35 inver=1235" "$GATEWAY_ROOT/var/needUpgrade" ||
    fail "state file: $(cat "$GATEWAY_ROOT/var/needUpgrade" 2>&1)"

# The daemon's own wget never ran: the crontab's script did the fetching.
[ "$(tn_count "$log" "wget -P")" = 0 ] || fail "the daemon fetched the policy itself"
ls "$GATEWAY_ROOT"/var/policy.conf.* >/dev/null 2>&1 && fail "the script left a temporary file"

# Still in STATE_DOWNLOADING until the restart: a manual upgrade is refused.
"$GW_BIN/smdctl" -w 500 upgrade >/dev/null || true
wait_log 10 "$log" "now is upgrading, exit" || fail "manual upgrade during the reboot not refused"
echo "PASS test_tarnel_e2e_debug ($(( $(date +%s) - started ))s)"
