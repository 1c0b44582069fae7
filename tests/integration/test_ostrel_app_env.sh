# What an app sees: its name as argument zero, exactly one environment variable, and its
# standard streams on /dev/null with debug 0 or the daemon's with debug 1.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
C=osc$$
ost_add_app "$C" chatty
dir=$(ost_app_dir "$C")

# Daemon without LD_LIBRARY_PATH; debug 0.
ost_start -u LD_LIBRARY_PATH
ost_expect_reply run "{\"appname\":\"$C\"}" 0
wait_for 10 test -s "$dir/write.out" || fail "$C did not write"
[ "$(cat "$dir/write.out")" = "$(printf 'out ok\nerr ok')" ] || fail "writes: $(cat "$dir/write.out")"
want="LD_LIBRARY_PATH=$GATEWAY_ROOT/quarn/apps/$C/files:/lib:/usr/lib"
[ "$(cat "$dir/env.out")" = "$want" ] || fail "environment: $(cat "$dir/env.out")"
grep -qF "[debug] q_app_run: app $C, env $want" "$GATEWAY_ROOT/ostrel.log" || fail "child record"
! grep -q "chatty-" "$GATEWAY_ROOT/ostrel.log" "$GATEWAY_ROOT/ostrel.out" ||
    fail "output of a debug-0 app reached the daemon"
[ "$(cat "$dir/argv0.out")" = "$C" ] || fail "argument zero: $(cat "$dir/argv0.out")"
ost_expect_reply stop "{\"appname\":\"$C\"}" 0
ost_stop_daemon TERM

# Daemon with LD_LIBRARY_PATH=/opt/lib; debug 1 keeps the daemon's streams.
rm -f "$dir/write.out"
ost_start LD_LIBRARY_PATH=/opt/lib
ost_expect_reply run "{\"appname\":\"$C\",\"debug\":1}" 0
wait_for 10 test -s "$dir/write.out" || fail "$C did not write"
[ "$(cat "$dir/env.out")" = "LD_LIBRARY_PATH=/opt/lib:$GATEWAY_ROOT/quarn/apps/$C/files:/lib:/usr/lib" ] ||
    fail "inherited path: $(cat "$dir/env.out")"
wait_log 5 "$GATEWAY_ROOT/ostrel.out" "chatty-out $C" || fail "stdout not the daemon's"
wait_log 5 "$GATEWAY_ROOT/ostrel.log" "chatty-err $C" || fail "stderr not the daemon's"
[ "$(ost_field "$C" debug)" = 1 ] || fail "debug in list"
ost_stop_daemon TERM
echo "ok"
