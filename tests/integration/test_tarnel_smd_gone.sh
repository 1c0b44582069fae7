# When the management daemon goes away, tarnel stops watching the closed channel instead of
# spinning on it, and keeps serving its timers (the diagnostic dump still works).
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
gw_mkroot
log="$GATEWAY_ROOT/tarnel.log"
cms_start_smd
smd_pid=$!
cms_start_tarnel
wait_log 20 "$log" "policy file url:" || fail "tarnel did not start"

kill "$smd_pid"
wait "$smd_pid" 2>/dev/null || true
wait_log 20 "$log" "message channel closed" || fail "closed channel not noticed"

ticks() { sed 's/.*) //' "/proc/$TARNEL_PID/stat" | awk '{ print $12 + $13 }'; }
before=$(ticks)
sleep 2
after=$(ticks)
# A spinning loop burns about 200 ticks in 2 s; an idle one none.
[ $((after - before)) -le 20 ] || fail "tarnel busy after smd left: $((after - before)) ticks in 2 s"
kill -0 "$TARNEL_PID" || fail "tarnel died"
kill -USR1 "$TARNEL_PID"
wait_log 20 "$log" "Tarnel Debug" || fail "no dump after smd left"
