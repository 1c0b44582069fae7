# tarnel attaches to smd, registers for clock-state events, answers the log-level message,
# handles options and serves SIGUSR1 from its loop.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_debug_root
log=$TN_LOG

cms_mdm_set autoUpgrade.policyUrl http://192.0.2.1/configured/policy.conf
cms_start_smd

# No options: no debug override, so the platform's default address replaces the configured one.
cms_start_tarnel
wait_log 20 "$log" "REGISTER_EVENT_INTEREST for 0x10000271 succeeded" || fail "no registration"
grep -q "^tarnel start now$" "$log" || fail "start-up line missing"
grep -qF "tarnel[Debug] tarnel_registerInterestInEvent:" "$log" || fail "registration logged under the wrong name"
wait_log 20 "$log" "policy file url: http://127.0.0.1:8080/upgrade/ZDF/policy.conf" || fail "default address not used"
grep -qF "5015 registered for event 0x10000271" "$GATEWAY_ROOT/smd.log" || fail "smd saw no registration"

# The log-level message is answered; level 3 then hides the debug lines of later messages.
out=$("$GW_BIN/smdctl" log-level 3) || fail "log-level: $out"
[ "$out" = "reply status=0" ] || fail "log-level reply: $out"
"$GW_BIN/smdctl" time-state 1 >/dev/null || fail "time-state not published"
wait_log 20 "$log" "CMS_MSG_TIME_STATE_CHANGED state:1" || fail "event not delivered"
grep -q "receive msg->type: \[0x10000271\]" "$log" && fail "debug line shown at level 3"

# SIGUSR1 while the message handler still drains (it waits 500 ms for more): the dump follows
# when the handler returns. Written by the loop, so the daemon then waits again, and a second
# SIGUSR1 interrupts that wait.
dumps() { [ "$(grep -c "tarnel\[Error\] tarnel_debug:[0-9]*: download policy time:" "$log")" = "$1" ]; }
kill -USR1 "$TARNEL_PID"
wait_log 20 "$log" "*****************Tarnel Debug*****************" || fail "no dump after SIGUSR1"
wait_for 10 dumps 1 || fail "dump incomplete"
kill -USR1 "$TARNEL_PID"
wait_for 10 dumps 2 || fail "no dump for SIGUSR1 during the wait"
kill -0 "$TARNEL_PID" || fail "tarnel died"
kill "$TARNEL_PID"
cms_wait_exit "$TARNEL_PID" 20 || true

# Unknown option and a missing value: logged with '?', the other options still apply
# (day 40 is read and refused, and so the debug values return to "not set").
: >"$log"
cms_start_tarnel -x -t 40 -h 3 -f 5 -m
wait_log 20 "$log" "policy file url:" || fail "second start did not load the configuration"
[ "$(grep -c "tarnel\[Error\] main:[0-9]*: unrecognized option ?, ignore" "$log")" = 2 ] ||
    fail "unknown option and missing value not both logged"
wait_log 20 "$log" "wrong debug param" || fail "-t not parsed after the unknown option"
kill -0 "$TARNEL_PID" || fail "tarnel stopped after an unknown option"
kill "$TARNEL_PID"
cms_wait_exit "$TARNEL_PID" 20 || true

# Valid debug values: the configured address is kept.
: >"$log"
cms_start_tarnel -t 5 -h 3 -f 7
wait_log 20 "$log" "policy file url: http://192.0.2.1/configured/policy.conf" || fail "configured address not kept"
grep -q "wrong debug param" "$log" && fail "valid debug values refused"
echo PASS
