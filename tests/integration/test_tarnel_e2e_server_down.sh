# End to end with the policy server down, on the debug timetable: crond's script finds no
# server, CHECK_POLICY misses the file and fetches it once more itself 20 s later, the check a
# minute after that misses again, and the daemon gives up until tomorrow with the next day's
# check armed.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
crondlog=$GATEWAY_ROOT/var/log/crond.log
tn_dead_server

started=$(date +%s)
tn_start_debug "$started"
m=$TN_MINUTE
wait_log "$(tn_until $((m + 30)))" "$crondlog" "USER dl_policy pid" || fail "crond did not run the job"

# The check misses and retries after 20 s with the daemon's own wget.
wait_log "$(tn_until $((m + 110)))" "$log" "policy file not exist" || fail "no check"
wait_log 5 "$log" "create timer to download policy file again after 20s" || fail "no retry timer"
missed=$(date +%s)
wait_log 40 "$log" ": download policy file again" || fail "the retry did not run"
[ "$(( $(date +%s) - missed ))" -ge 18 ] || fail "the retry came early"
wait_log 5 "$log" "create timer to check policy again after 60s" || fail "no second check timer"
# The log file is created by the download command before wget writes to it.
wait_for 10 grep -qF "127.0.0.1" "$GATEWAY_ROOT/var/wget.log" ||
    fail "the retry's wget log: $(cat "$GATEWAY_ROOT/var/wget.log" 2>/dev/null)"

# The second check misses too: tomorrow, with the next day's check at dlPolicyHour (2)
# plus the debug delay of 20 s plus 60 s.
wait_log 90 "$log" "get policy file tomorrow" || fail "no give-up"
tomorrow=$(date -d "@$(( $(date +%s) + 86400 ))" +%Y-%m-%d)
wait_log 5 "$log" "$tomorrow 02:01:20" || fail "next day's check not armed: $(tail -n 3 "$log")"
[ "$(tn_count "$log" "policy file not exist")" = 2 ] || fail "checks: not two"
[ "$(tn_count "$log" ": download policy file again")" = 1 ] || fail "the retry did not run once"

# The dump shows the pending next-day check.
tn_dump
wait_log 1 "$log" "check policy time: $tomorrow 02:01:20, timer remain" || fail "dump"
echo "PASS test_tarnel_e2e_server_down ($(( $(date +%s) - started ))s)"
