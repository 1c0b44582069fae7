# smd refuses the event-interest registration: tarnel logs it and keeps serving messages.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_debug_root
log=$TN_LOG

cms_start_smd -r
cms_start_tarnel
wait_log 20 "$log" "tarnel[Error] tarnel_registerInterestInEvent:" || fail "no registration line"
grep -qF "REGISTER_EVENT_INTEREST for 0x10000271 failed, ret=9001" "$log" || fail "refusal not logged"
wait_log 20 "$log" "policy file url:" || fail "start-up stopped after the refusal"

out=$("$GW_BIN/smdctl" log-level 7) || fail "log-level: $out"
[ "$out" = "reply status=0" ] || fail "no answer after a refused registration: $out"
"$GW_BIN/smdctl" time-state 2 >/dev/null || fail "time-state not published"
wait_log 20 "$GATEWAY_ROOT/smd.log" "forwarded to 0 peer(s)" || fail "event went to an unregistered peer"
out=$("$GW_BIN/smdctl" send 0x1234 0) && fail "unknown message answered: $out"
wait_log 20 "$log" "unrecognized msg src:[41],dst:[5015], type:[0x1234]" || fail "unknown message not logged"
grep -q "CMS_MSG_TIME_STATE_CHANGED" "$log" && fail "event delivered without registration"
kill -0 "$TARNEL_PID" || fail "tarnel stopped"
echo PASS
