# What supervision keeps across updates and restarts of the daemon: an app waiting for its
# restart runs again after an update; the daemon's own kills (updates) are no quick exits;
# "stop" during an update stops the app for good; the run/stop switch and a new app's "not
# enabled" survive an update and a restart; versions of any length and a control line that
# only begins like "Version" are read right.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
Q=ospq$id  # exits at once: mostly waiting for its restart
L=ospl$id  # runs long
U=ospu$id  # its update takes a while (a postinst that sleeps)
N=ospn$id  # installed over the bus and never run
V=ospv$id  # a long version, and a VersionCode line before Version
W=$GATEWAY_ROOT/www
INFO=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info
mkdir -p "$GATEWAY_ROOT/tmp" "$W"
cat >"$W/slow" <<EOF
#!/bin/sh
: >"$GATEWAY_ROOT/in-update"
sleep 2
EOF
LONGV=1.0.0-build.20261221.with-a-long-tail-of-words
mkpkg "$Q" 1.0.0 "$W/q.ipk"
mkpkg "$L" 1.0.0 "$W/l.ipk"
mkpkg "$U" 1.0.0 "$W/u.ipk" -s "postinst=$W/slow"
mkpkg "$N" 1.0.0 "$W/n.ipk"
mkpkg "$V" - "$W/v.ipk" -k "VersionCode: 42
Version: $LONGV"

ost_start
for p in q l u n v; do ost_expect_reply install "{\"url\":\"$W/$p.ipk\"}" 0; done
[ "$(ost_field "$V" version)" = "$LONGV" ] || fail "version read as '$(ost_field "$V" version)'"
ost_set_mode "$Q" quick
ost_set_mode "$L" "long 600"
ost_set_mode "$U" "long 600"

# ---- Q, updated while it waits for its restart, runs again
ost_expect_reply run "{\"appname\":\"$Q\"}" -1 "run failed" 0
wait_for 5 field_is "$Q" pid -1 || fail "$Q did not end"
n=$(ost_starts "$Q")
ost_expect_reply install "{\"url\":\"$W/q.ipk\"}" 0
wait_for 4 starts_ge "$Q" $((n + 1)) || fail "$Q not started again after its update"

# ---- L, updated six times while it runs: no quick exit counted, and it runs
ost_expect_reply run "{\"appname\":\"$L\"}" 0
for _ in 1 2 3 4 5 6; do ost_expect_reply install "{\"url\":\"$W/l.ipk\"}" 0; done
[ "$(ost_field "$L" respawn_count)" = 0 ] || fail "updates counted as crashes of $L"
wait_for 10 field_gt "$L" pid 0 || fail "$L not running after its updates"

# ---- U, stopped while its update runs: the stop succeeds and the app stays stopped
ost_expect_reply run "{\"appname\":\"$U\"}" 0
OST_TIMEOUT=60 ost_call install "{\"url\":\"$W/u.ipk\"}" >"$GATEWAY_ROOT/u.reply" &
client=$!
wait_for 20 test -e "$GATEWAY_ROOT/in-update" || fail "the update of $U did not begin"
ost_expect_reply stop "{\"appname\":\"$U\"}" 0
wait "$client" || fail "update of $U: client status $?"
[ "$(json_get "$(cat "$GATEWAY_ROOT/u.reply")" "d['result']")" = 0 ] || fail "update of $U failed"
n=$(ost_starts "$U")
sleep 1
[ "$(ost_field "$U" pid)" = -1 ] && [ "$(ost_field "$U" halt)" = true ] ||
    fail "$U runs after a stop during its update"
[ "$(ost_starts "$U")" = "$n" ] || fail "$U started after a stop during its update"
grep -q '^Disable: 1' "$INFO/$U.control" || fail "stop during the update left $U enabled"

# ---- after a restart: N and U stay stopped, L runs, versions are whole
ost_stop_daemon KILL
ost_start
OST_TIMEOUT=60 ost_call list >/dev/null
wait_for 10 field_gt "$L" pid 0 || fail "$L not started after the restart"
sleep 1
for a in "$N" "$U"; do
    [ "$(ost_field "$a" pid)" = -1 ] || [ "$(ost_field "$a" pid)" = 0 ] ||
        fail "$a started after the restart"
done
[ "$(ost_starts "$N")" = 0 ] || fail "$N, never run, was started after the restart"
[ "$(ost_field "$V" version)" = "$LONGV" ] || fail "version after the restart: $(ost_field "$V" version)"
echo PASS
