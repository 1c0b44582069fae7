# "list" fields and the forwarding methods: restore, reload and getstats reach the app's own
# object, postmsg passes the message on and its answer back, nWardAP reaches the object
# nwardclt, and each failure has its reason.
# The record nwardclt is installed over the bus once the daemon runs, and is never started: its
# object comes from an app of a unique name.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
O=oso$$   # publishes its own object
N=osn$$   # never started
W=osw$$   # publishes the object nwardclt
# The two publish objects that no access list grants them: they run trusted.
ost_trust "$O" "$W"
ost_add_app "$O" "obj $OST_SOCK"
ost_add_app "$N" quick
ost_add_app "$W" "obj $OST_SOCK nwardclt"
ost_start
sh "$GW_FIXTURES/ipk/mkipk.sh" -n nwardclt -a "$OST_ARCH" -k "Disable: 1" "$GATEWAY_ROOT/pkgs/nw.ipk"
[ "$(json_get "$(ost_call install "{\"url\":\"$GATEWAY_ROOT/pkgs/nw.ipk\"}")" "d['result']")" = 0 ] ||
    fail "install of nwardclt"

# "list": newest first, every field, the install time eight hours on.
list=$(ost_call list)
[ "$(json_get "$list" "[a['name'] for a in d['quarnd.ostrel']]")" = "[\"nWardAP\", \"$W\", \"$N\", \"$O\"]" ] ||
    fail "list order: $list"
[ "$(json_get "$list" "list(d['quarnd.ostrel'][1].keys())")" = \
    '["name", "version", "vendor", "installtime", "status", "pid", "runtime", "halt", "debug", "respawn_count"]' ] ||
    fail "list fields: $list"
[ "$(ost_field "$N" version)" = 1.0.0 ] && [ "$(ost_field "$N" vendor)" = "Test Vendor" ] ||
    fail "version/vendor: $list"
[ "$(ost_field "$N" pid)" = 0 ] && [ "$(ost_field "$N" status)" = stopped ] || fail "fresh state"
itime=$(awk -v p="Package: $N" '/^Package: / { on = ($0 == p) } on && /^Installed-Time:/ { print $2 }' \
    "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/status")
[ -n "$itime" ] || fail "no Installed-Time for $N"
[ "$(ost_field "$N" installtime)" = "$(date -u -d "@$((itime + 28800))" '+%Y-%m-%d %H:%M:%S')" ] ||
    fail "installtime $(ost_field "$N" installtime) for $itime"

# Forwarding to an app that runs and publishes its object.
ost_expect_reply run "{\"appname\":\"$O\"}" 0
ost_expect_reply run "{\"appname\":\"$W\"}" 0
wait_log 10 "$(ost_app_dir "$O")/calls.log" published || fail "$O did not publish"
wait_log 10 "$(ost_app_dir "$W")/calls.log" published || fail "$W did not publish"
[ "$(ost_field "$O" runtime)" -ge 0 ] || fail "runtime"
for m in restore reload getstats; do
    ost_expect_reply "$m" "{\"appname\":\"$O\"}" 0
    grep -qx "$m" "$(ost_app_dir "$O")/calls.log" || fail "$m did not reach $O"
done
r=$(ost_call postmsg "{\"appname\":\"$O\",\"message\":{\"n\":7,\"s\":\"a\\\"b\",\"l\":[1,\"x\"],\"t\":{\"k\":true}}}")
[ "$(json_get "$r" "d")" = "{\"app\": \"$O\", \"object\": \"$O\", \"got\": {\"n\": 7, \"s\": \"a\\\"b\", \"l\": [1, \"x\"], \"t\": {\"k\": true}}}" ] ||
    fail "postmsg answer: $r"
r=$(ost_call postmsg '{"appname":"nWardAP","message":{"q":1}}')
[ "$(json_get "$r" "d['object']")" = nwardclt ] || fail "nWardAP did not reach nwardclt: $r"
ost_expect_reply getstats '{"appname":"nWardAP"}' -1 "nWardAP not running"

# Failure reasons.
ost_expect_reply postmsg "{\"appname\":\"$O\",\"message\":{\"empty\":1}}" -1 "no data from $O"
ost_expect_reply postmsg '{"appname":"nWardAP","message":{"silent":1}}' -1 "no data from nWardAP"
ost_expect_reply postmsg "{\"appname\":\"$O\"}" -1 "invalid argument"
ost_expect_reply postmsg '{"appname":"nosuch","message":{}}' -1 "nosuch not installed"
ost_expect_reply restore '{}' -1 "invalid argument"
ost_expect_reply reload '{"appname":"nosuch"}' -1 "nosuch not installed"
ost_expect_reply restore "{\"appname\":\"$N\"}" 4 "$N: Not found"
ost_expect_reply postmsg "{\"appname\":\"$N\",\"message\":{}}" 4 "$N: Not found"
# An app that is slow to answer holds up no other call: "list" is answered while its postmsg
# waits, which ends after 6 s with "Request timed out"; the app's late answer is dropped.
OST_TIMEOUT=10 ost_expect_reply postmsg "{\"appname\":\"$O\",\"message\":{\"slow\":1}}" 7 \
    "Request timed out" >"$GATEWAY_ROOT/slow.out" 2>&1 &
slow=$!
wait_for 5 grep -q '"slow"' "$(ost_app_dir "$O")/calls.log" || fail "the slow postmsg did not reach $O"
ost_call list >/dev/null
[ "$OST_RC" = 0 ] || fail "list while a postmsg waits: status $OST_RC"
kill -0 "$slow" 2>/dev/null || fail "list was answered only after the slow postmsg"
wait "$slow" || fail "slow postmsg: $(cat "$GATEWAY_ROOT/slow.out")"
ost_expect_reply stop '{"appname":"nWardAP"}' -1 "nWardAP not running"
ost_expect_reply stop "{\"appname\":\"$O\"}" 0
ost_expect_reply getstats "{\"appname\":\"$O\"}" -1 "$O not running"
# Installed with "Disable: 1"; "stop" does not write nwardclt's switch.
[ "$(grep '^Disable' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/nwardclt.control")" = "Disable: 1" ] ||
    fail "nwardclt's boot switch was written"
ost_stop_daemon TERM
[ "$OST_STATUS" = 15 ] || fail "exit status $OST_STATUS"
echo "ok"
