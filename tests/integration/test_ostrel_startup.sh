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

ost_stop_daemon TERM
[ "$OST_STATUS" = 15 ] || fail "exit status after SIGTERM: $OST_STATUS"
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
