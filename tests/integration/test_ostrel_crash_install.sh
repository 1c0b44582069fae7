# The daemon killed with SIGKILL in the middle of an install, during the download and while the
# package tool runs: after a restart the registry agrees with the package tool, the cut install
# is undone, no download is left behind, and the same package installs again. (The client gives up at once: the daemon
# carries on with the call alone.)
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
C=osic$id
BIN=$GATEWAY_ROOT/quarn/bin
W=$GATEWAY_ROOT/www
MARK=$GATEWAY_ROOT/tool-ran
mkdir -p "$GATEWAY_ROOT/tmp" "$W"
mkpkg "$C" 1.0.0 "$W/c.ipk"
ost_set_mode "$C" "long 60"

# Kills the daemon and the tool it waits for, as a power cut would.
crash() {
    kids=$(ps -o pid= --ppid "$OST_PID" || true)
    ost_stop_daemon KILL
    [ "$OST_STATUS" = 137 ] || fail "daemon status $OST_STATUS after SIGKILL"
    for k in $kids; do kill -KILL "$k" 2>/dev/null || true; done
}

# The registry's names and versions against the package tool's list.
agrees() {
    reg=$(json_get "$(ost_call list)" "'\\n'.join(sorted(a['name'] + ' ' + a['version'] for a in d['quarnd.ostrel']))")
    tool=$("$BIN/opkg" list | awk '{ print $1 " " $3 }' | sort)
    [ "$reg" = "$tool" ] || fail "registry '$reg', package tool '$tool'"
}

restart() {
    ost_start
    OST_TIMEOUT=60 ost_call list >/dev/null
    [ "$OST_RC" = 0 ] || fail "no answer after the restart"
}

# ---- during the download: the server sends 10 bytes and stalls
inst_hostile stallbody
ost_start
OST_TIMEOUT=2 ost_call install "{\"url\":\"http://127.0.0.1:$INST_HPORT/c.ipk\"}" >/dev/null &
client=$!
wait_for 20 test -s "$GATEWAY_ROOT/tmp/ap-plugin.ipk" || fail "download did not begin"
crash
wait "$client" 2>/dev/null || true
restart
[ ! -e "$GATEWAY_ROOT/tmp/ap-plugin.ipk" ] || fail "cut download left in /tmp"
[ "$(ost_call list)" = '{"quarnd.ostrel":[]}' ] || fail "registry after the cut download"
agrees

# ---- while the package tool installs: it has done its work and has not returned
mv "$BIN/opkg" "$BIN/opkg.real"
cat >"$BIN/opkg" <<EOF
#!/bin/sh
case " \$* " in
*" install "*) "$BIN/opkg.real" "\$@"; : >"$MARK"; exec sleep 60 ;;
esac
exec "$BIN/opkg.real" "\$@"
EOF
chmod 0755 "$BIN/opkg"
OST_TIMEOUT=2 ost_call install "{\"url\":\"$W/c.ipk\"}" >/dev/null &
client=$!
wait_for 20 test -e "$MARK" || fail "the package tool did not run"
crash
wait "$client" 2>/dev/null || true
mv "$BIN/opkg.real" "$BIN/opkg"
restart
agrees
[ "$(ost_call list)" = '{"quarnd.ostrel":[]}' ] || fail "cut install registered"
[ ! -e "$GATEWAY_ROOT/quarn/apps/$C/files/$C" ] || fail "cut install left its executable"

# ---- the same package again, over the bus, now that the registry knows it
call install "{\"url\":\"$W/c.ipk\"}"
[ "$(json_get "$r" "d['result']")" = 0 ] || fail "install after the restart: $r"
agrees
ost_expect_reply uninstall "{\"appname\":\"$C\"}" 0
agrees
echo PASS
