# Nothing from outside freezes the daemon. While an install waits on a server that sent 10
# bytes and stalls, and while the package tool hangs inside "install", the other calls are
# answered, a second install or an uninstall is refused at once with a clear reason, and a
# crash-looping app is still restarted. The stalled download fails once nothing came for 30 s;
# the hung tool's install is answered as soon as the tool ends.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
Q=onbq$id  # exits after 6 s, every time
N=onbn$id  # the package installed while the tool hangs
BIN=$GATEWAY_ROOT/quarn/bin
W=$GATEWAY_ROOT/www
mkdir -p "$GATEWAY_ROOT/tmp" "$W"
ost_add_app "$Q" "long 6"
mkpkg "$N" 1.0.0 "$W/n.ipk"
BUSY="another install or uninstall is in progress"
ost_start
ost_expect_reply run "{\"appname\":\"$Q\"}" 0

# while_busy WHAT: the daemon answers, refuses a second package job, and keeps restarting Q.
while_busy() {
    starts=$(ost_starts "$Q")
    for _ in 1 2 3; do
        OST_TIMEOUT=2 ost_call list >/dev/null
        [ "$OST_RC" = 0 ] || fail "$1: list not answered"
        sleep 1
    done
    OST_TIMEOUT=2 ost_expect_reply install "{\"url\":\"$W/n.ipk\"}" -1 "$BUSY"
    OST_TIMEOUT=2 ost_expect_reply uninstall "{\"appname\":\"$Q\"}" -1 "$BUSY"
    wait_for 30 starts_ge "$Q" $((starts + 2)) || fail "$1: $Q not restarted"
    [ "$(ost_field "$Q" respawn_count)" = 0 ] || fail "$1: $Q counted as crashing"
}

# ---- a server that stalls in the middle of the body
inst_hostile stallbody
t0=$(now_ms)
OST_TIMEOUT=90 ost_call install "{\"url\":\"http://127.0.0.1:$INST_HPORT/c.ipk\"}" \
    >"$GATEWAY_ROOT/stalled.reply" &
client=$!
wait_for 20 test -s "$GATEWAY_ROOT/tmp/ap-plugin.ipk" || fail "download did not begin"
while_busy "stalled download"
wait "$client" || fail "stalled install: client status $?"
took=$(( $(now_ms) - t0 ))
r=$(cat "$GATEWAY_ROOT/stalled.reply")
[ "$(json_get "$r" "d.get('failreason')")" = "download failed: wget failed" ] ||
    fail "stalled install answered $r"
[ "$took" -ge 30000 ] || fail "stalled install gave up after $took ms, before 30 s of silence"
[ ! -e "$GATEWAY_ROOT/tmp/ap-plugin.ipk" ] || fail "stalled download left in /tmp"
echo "stalled download answered after $took ms"

# ---- a package tool that hangs inside "install" (with a child of its own)
mv "$BIN/opkg" "$BIN/opkg.real"
cat >"$BIN/opkg" <<EOF2
#!/bin/sh
case " \$* " in
*" install "*) "$BIN/opkg.real" "\$@"; sleep 600 & echo \$! >"$GATEWAY_ROOT/hung.pid"; wait ;;
esac
exec "$BIN/opkg.real" "\$@"
EOF2
chmod 0755 "$BIN/opkg"
OST_TIMEOUT=90 ost_call install "{\"url\":\"$W/n.ipk\"}" >"$GATEWAY_ROOT/hung.reply" &
client=$!
wait_for 20 test -s "$GATEWAY_ROOT/hung.pid" || fail "the package tool did not run"
while_busy "hung package tool"
kill "$(cat "$GATEWAY_ROOT/hung.pid")"
wait "$client" || fail "hung install: client status $?"
r=$(cat "$GATEWAY_ROOT/hung.reply")
[ "$(json_get "$r" "d['result']")" = 0 ] || fail "install after the tool ended: $r"
[ "$(ost_field "$N" version)" = 1.0.0 ] || fail "$N not registered"
mv "$BIN/opkg.real" "$BIN/opkg"
ost_expect_reply uninstall "{\"appname\":\"$N\"}" 0
echo PASS
