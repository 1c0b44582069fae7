# The daemon publishes "quarnd.ostrel" with nine methods in order, creates its directories,
# logs labelled and time-stamped records, and ends with the signal's number.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"

# Without a broker: status 255 and the record on standard error.
gw_mkroot
st=0
"$GW_BIN/ostrel" >/dev/null 2>"$GATEWAY_ROOT/nobus.log" || st=$?
[ "$st" = 255 ] || fail "exit status without a bus: $st"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[err\] Failed to connect to ubus$' \
    "$GATEWAY_ROOT/nobus.log" || fail "no-bus record: $(cat "$GATEWAY_ROOT/nobus.log")"
rm -rf "$GATEWAY_ROOT"
GW_PIDS=

ost_setup
ost_start
sig=$("$GW_BIN/ubus" -s "$OST_SOCK" -v list quarnd.ostrel)
methods=$(printf '%s\n' "$sig" | sed -n 's/^\t"\([a-z]*\)".*/\1/p' | tr '\n' ' ')
[ "$methods" = "install run stop uninstall list restore reload postmsg getstats " ] ||
    fail "methods: $methods"
for want in '"install":{"url":"String"}' '"run":{"appname":"String"}' \
    '"stop":{"appname":"String"}' '"uninstall":{"appname":"String"}' '"list":{}' \
    '"restore":{"appname":"String"}' '"reload":{"appname":"String"}' \
    '"postmsg":{"appname":"String","message":"Table"}' '"getstats":{"appname":"String"}'; do
    printf '%s\n' "$sig" | grep -qxF "	$want" || fail "signature $want missing in: $sig"
done
[ -d "$GATEWAY_ROOT/var/lock" ] && [ -d "$GATEWAY_ROOT/var/log" ] || fail "directories"
[ "$(ost_call list)" = '{"quarnd.ostrel":[]}' ] || fail "empty list: $(ost_call list)"

# A second daemon cannot publish the same object: it says why and ends with status 0.
st=0
"$GW_BIN/ostrel" >/dev/null 2>"$GATEWAY_ROOT/second.log" || st=$?
[ "$st" = 0 ] || fail "second daemon exit status: $st"
grep -q '\[err\] Failed to add object: Invalid argument$' "$GATEWAY_ROOT/second.log" ||
    fail "second daemon: $(cat "$GATEWAY_ROOT/second.log")"
"$GW_BIN/ubus" -s "$OST_SOCK" list quarnd.ostrel >/dev/null || fail "first daemon's object gone"

# A second SIGTERM during the shutdown changes nothing: it runs once.
kill -TERM "$OST_PID"
kill -TERM "$OST_PID" 2>/dev/null || true
OST_STATUS=0
wait "$OST_PID" || OST_STATUS=$?
[ "$OST_STATUS" = 15 ] || fail "exit status after SIGTERM: $OST_STATUS"
[ "$(grep -c 'got signal' "$GATEWAY_ROOT/ostrel.log")" = 1 ] || fail "shutdown ran twice"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[info\] got signal Terminated$' \
    "$GATEWAY_ROOT/ostrel.log" || fail "signal record: $(cat "$GATEWAY_ROOT/ostrel.log")"

# The record's clock is local time (three hours east of UTC here).
before=$(TZ=XYZ-3 date '+%Y-%m-%d %H')
ost_start TZ=XYZ-3
ost_stop_daemon INT
after=$(TZ=XYZ-3 date '+%Y-%m-%d %H')
[ "$OST_STATUS" = 2 ] || fail "exit status after SIGINT: $OST_STATUS"
grep -q "^\($before\|$after\):[0-9][0-9]:[0-9][0-9]\.[0-9]\{3\} \[info\] got signal Interrupt$" \
    "$GATEWAY_ROOT/ostrel.log" || fail "local time ($before): $(cat "$GATEWAY_ROOT/ostrel.log")"
echo "ok"
