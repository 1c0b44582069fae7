# When the management daemon goes away, tarnel stops watching the closed channel instead of
# spinning on it and keeps serving its timers (the diagnostic dump still works). A reboot
# request that finds no management daemon is made again once it is back: tarnel opens the
# channel again, registers for clock-state events again and serves messages as before.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
reboots=$GATEWAY_ROOT/var/smd/reboots

# A manual upgrade: flashed now, the reboot asked for 16 s later.
tn_serve_offer REBOOT=SL RBHOUR=4
tn_start
out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
wait_log 60 "$log" "new version found, need upgrade" || fail "the check found no new version"
"$GW_BIN/smdctl" -w 500 upgrade >/dev/null || true
wait_log 60 "$log" "image written" || fail "image not written"

kill "$CMS_SMD_PID"
wait "$CMS_SMD_PID" 2>/dev/null || true
wait_log 20 "$log" "message channel closed" || fail "closed channel not noticed"

ticks() { sed 's/.*) //' "/proc/$TARNEL_PID/stat" | awk '{ print $12 + $13 }'; }
before=$(ticks)
sleep 2
after=$(ticks)
# A spinning loop burns about 200 ticks in 2 s; an idle one, trying to reach smd now and then,
# next to none.
[ $((after - before)) -le 20 ] || fail "tarnel busy after smd left: $((after - before)) ticks in 2 s"
kill -0 "$TARNEL_PID" || fail "tarnel died"
tn_dump

# The reboot comes due while smd is away; smd back, the request reaches it.
wait_log 30 "$log" "reboot request failed" || fail "the reboot request did not come due"
[ -s "$reboots" ] && fail "a reboot was recorded without a management daemon"
cms_start_smd
wait_log 20 "$log" "message channel open again" || fail "the channel was not opened again"
wait_for 10 test -s "$reboots" || fail "the reboot request was not made again"
grep -q "reboot requested by 5015" "$reboots" || fail "reboot record: $(cat "$reboots")"

# Events and messages reach tarnel again: the clock-state interest was registered anew.
"$GW_BIN/smdctl" time-state 1 >/dev/null || true
wait_log 10 "$log" "CMS_MSG_TIME_STATE_CHANGED state:1" || fail "no clock-state event after the return"
out=$("$GW_BIN/smdctl" -w 1500 web-auto 0) || fail "web-auto: $out"
wait_log 10 "$log" "Receive message: CMS_MSG_TARNEL_CONTROL: 0" || fail "no message after the return"
[ "$(grep -c . "$reboots")" = 1 ] || fail "more than one reboot request: $(cat "$reboots")"
echo "PASS test_tarnel_smd_gone"
