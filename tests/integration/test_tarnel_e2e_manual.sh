# End to end, by hand: the web page asks for a version check and then for the upgrade. The
# policy and the image come from a real HTTP server; the image is validated and written to
# flash, the marker and the state file say so, and the reboot request reaches the management
# daemon 16 s later.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
reboots=$GATEWAY_ROOT/var/smd/reboots

# The policy would reboot later; a manual upgrade reboots at once all the same.
tn_serve_offer REBOOT=SL RBHOUR=4
tn_start

out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
[ "$out" = "reply status=0" ] || fail "check-ver reply: $out"
wait_log 60 "$log" "new version found, need upgrade" || fail "the check found no new version"
wait_for 10 grep -qx "state=2 csver=CS-1.2.35 inver=1235" "$GATEWAY_ROOT/var/needUpgrade" ||
    fail "state file after the check: $(cat "$GATEWAY_ROOT/var/needUpgrade" 2>&1)"
grep -qF "url:/ZDF/policy.conf" "$GATEWAY_ROOT/httpd.log" || fail "the server saw no policy request"

asked=$(date +%s)
"$GW_BIN/smdctl" -w 500 upgrade >/dev/null && fail "the upgrade request was answered"
wait_log 60 "$log" "image written" || fail "image not written"
grep -qF "url:/fw.img" "$GATEWAY_ROOT/httpd.log" || fail "the server saw no image request"
cmp -s "$GATEWAY_ROOT/data/flash.img" "$TN_WWW/fw.img" || fail "flash differs from the image"
wait_for 10 grep -qx 1 "$GATEWAY_ROOT/data/remote_upgrade_flag" || fail "marker file"
wait_for 10 grep -qx "state=6 csver=CS-1.2.35 inver=1235" "$GATEWAY_ROOT/var/needUpgrade" ||
    fail "state file after the upgrade: $(cat "$GATEWAY_ROOT/var/needUpgrade" 2>&1)"
[ -s "$reboots" ] && fail "reboot requested before the 16 s"

wait_for 30 test -s "$reboots" || fail "no reboot request reached the management daemon"
took=$(( $(date +%s) - asked ))
[ "$took" -ge 15 ] || fail "reboot after ${took}s, expected 16"
grep -q "reboot requested by 5015" "$reboots" || fail "reboot record: $(cat "$reboots")"
[ "$(grep -c . "$reboots")" = 1 ] || fail "more than one reboot request"
echo "PASS test_tarnel_e2e_manual (reboot ${took}s after the request)"
