# When more than 600 s have passed since the last period at a time-out turn (here the clock
# seam of the host platform jumps while the loop waits), the loop logs the catch-up once.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_debug_root
log=$TN_LOG
offset="$GATEWAY_ROOT/var/smd/clock_offset"

cms_mdm_set autoUpgrade.autoEnable 0
cms_start_smd
cms_start_tarnel
wait_log 20 "$log" "policy file url:" || fail "tarnel did not start"
# The first timer is due 60 s after start. Move the clock to 50 s and wake the loop: its next
# wait is the ~10 s up to that timer. Jump past 600 s during that wait.
mkdir -p "$GATEWAY_ROOT/var/smd"
echo 50 >"$offset"
kill -USR1 "$TARNEL_PID"
wait_log 20 "$log" "Rollover detected. tv.tv_sec =" || fail "clock check did not notice the step"
echo 760 >"$offset"
wait_log 30 "$log" "catch up, jump to lastPeriodicTs=" || fail "no catch-up"
grep -q "tarnel\[Error\] main:[0-9]*: catch up, jump to lastPeriodicTs=[0-9]*\.0$" "$log" ||
    fail "catch-up line malformed"
grep -qF "auto upgrade function is disabled" "$log" || fail "the due timer did not run in that turn"
[ "$(grep -c "catch up" "$log")" = 1 ] || fail "catch-up logged more than once"
# No timer is pending now (auto upgrade is off): the loop waits for messages only.
out=$("$GW_BIN/smdctl" log-level 7) || fail "no answer with an empty timer list: $out"
kill -0 "$TARNEL_PID" || fail "tarnel stopped"
echo PASS
