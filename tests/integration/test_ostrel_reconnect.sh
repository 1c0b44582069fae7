# The broker killed and started again, as a gateway's service manager restarts it: the daemon
# logs the loss, keeps supervising (a crash-looping app is restarted meanwhile, a running one is
# left alone), comes back on its own and answers within a few seconds; after a second restart
# too. Calls of the new connection get their replies.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
id=$$
L=orcl$id   # runs for minutes
Q=orcq$id   # exits at once
ost_add_app "$L" "long 600"
ost_add_app "$Q" quick
ost_start
# run_quick: "run" of the quick app gets its deferred reply. Whether the app is already gone
# 200 ms after its start (-1 "run failed") or not yet (0) depends on the machine's load; the
# reply itself is what counts here.
run_quick() {
    r=$(OST_TIMEOUT=5 ost_call run "{\"appname\":\"$Q\"}")
    case $(json_get "$r" "d.get('result')") in
    0 | -1) ;;
    *) fail "run $Q: reply '$r'" ;;
    esac
}
ost_expect_reply run "{\"appname\":\"$L\"}" 0
run_quick
lpid=$(ost_field "$L" pid)
[ "$lpid" -gt 0 ] || fail "$L not running"

broker_pid() { pgrep -f "ubusd -s $OST_SOCK\$"; }
answers() { OST_TIMEOUT=1 ost_call list >/dev/null && [ "$OST_RC" = 0 ]; }

for round in 1 2; do
    bpid=$(broker_pid) || fail "broker not found"
    kill -KILL "$bpid"
    wait_log 10 "$GATEWAY_ROOT/ostrel.log" "lost the bus connection" || fail "loss not logged"
    # Off the bus for a moment, the daemon still supervises: the quick app starts again.
    starts=$(ost_starts "$Q")
    wait_for 15 starts_ge "$Q" $((starts + 1)) || fail "no restart while the broker was away"
    rm -f "$OST_SOCK"
    gw_spawn "$GATEWAY_ROOT/ubusd.$round.log" "$GW_BIN/ubusd" -s "$OST_SOCK"
    t0=$(now_ms)
    wait_for 10 answers || fail "round $round: no answer after the broker's restart"
    echo "round $round: answered $(( $(now_ms) - t0 )) ms after the broker's start"
    [ "$(grep -c 'back on the bus' "$GATEWAY_ROOT/ostrel.log")" = "$round" ] || fail "return not logged"
    [ "$(ost_field "$L" pid)" = "$lpid" ] || fail "$L was restarted: pid $(ost_field "$L" pid)"
    [ "$(ost_starts "$L")" = 1 ] || fail "$L started $(ost_starts "$L") times"
done
# A deferred reply on the new connection reaches its caller.
run_quick
ost_expect_reply run "{\"appname\":\"$L\"}" -1 "$L already running"
ost_stop_daemon TERM
[ "$OST_STATUS" = 15 ] || fail "exit status $OST_STATUS"
echo PASS
