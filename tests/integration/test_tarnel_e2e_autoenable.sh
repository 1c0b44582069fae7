# End to end: a policy with AUTOENABLE=N switches the function off. The crontab, the policy,
# log and state files go, the timers of the plan are cancelled, the setting is saved, and a
# later clock-state event no longer builds a plan.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
crontab=$GATEWAY_ROOT/var/spool/cron/crontabs/dl_policy

tn_policy AUTOENABLE=N REBOOT=SL
tn_start_httpd
tn_start

# The normal plan: a crontab line for the policy hour and a pending check.
"$GW_BIN/smdctl" time-state 2 >/dev/null || true
wait_log 10 "$log" "download policy at 02:00:00+delay" || fail "no plan"
grep -q "^0 2 \* \* \* $GATEWAY_ROOT/etc/dl_policy.sh -d [0-9]* -a '$TN_POLICY_URL' &\$" "$crontab" ||
    fail "crontab: $(cat "$crontab")"
wait_for 10 test -s "$GATEWAY_ROOT/var/run/crond.pid" || fail "crond not started"
crond_pid=$(cat "$GATEWAY_ROOT/var/run/crond.pid")
tn_dump
grep -qF "check policy time:" "$log" || fail "no pending check in the dump"

# Files an earlier day left behind.
echo "state=4 csver=a inver=1 lastver=1" >"$GATEWAY_ROOT/var/needUpgrade"
echo "old" >"$GATEWAY_ROOT/var/wget.log"

out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
wait_log 30 "$log" "disable auto upgrade function" || fail "the policy did not switch the function off"
wait_log 5 "$log" "enter tarnel_control_auto_upgrade" || fail "not switched through the control"
for f in "$crontab" "$GATEWAY_ROOT/var/policy.conf" "$GATEWAY_ROOT/var/wget.log" \
    "$GATEWAY_ROOT/var/needUpgrade"; do
    [ -e "$f" ] && fail "$f not removed"
done
grep -qx "autoUpgrade.autoEnable=0" "$GATEWAY_ROOT/data/mdm.conf" || fail "setting not saved"
# crond was restarted on the now empty crontab directory.
wait_for 10 sh -c "[ -s '$GATEWAY_ROOT/var/run/crond.pid' ] && [ \$(cat '$GATEWAY_ROOT/var/run/crond.pid') != $crond_pid ]" ||
    fail "crond not restarted"

# The timers are gone: the dump lists none of them.
lines_before=$(grep -c . "$log")
tn_dump
tail -n +"$lines_before" "$log" | grep -E "check policy|download policy, timer|download FW|reboot time" &&
    fail "a timer of the plan is still pending"

"$GW_BIN/smdctl" time-state 2 >/dev/null || true
wait_log 10 "$log" "auto upgrade function is disabled, can not start timer" ||
    fail "the plan was rebuilt while off"
[ -e "$crontab" ] && fail "crontab written while off"
echo "PASS test_tarnel_e2e_autoenable"
