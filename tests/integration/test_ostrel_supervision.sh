# Supervision through the real daemon, broker and client: the deferred "run" reply, restarts
# 5 s after an exit, the crash loop given up after six starts, "stop" while a restart is
# pending and a second after a start (the daemon's own kill is no crash), the "run" reset
# rules, and SIGTERM killing every app.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
id=$$
X=osx$id   # cannot be executed: dies at once, every time
Q=osq$id   # exits at once
L=osl$id   # runs 6 s
S=oss$id   # ignores SIGTERM
ost_add_app "$X" noexec
ost_add_app "$Q" quick
ost_add_app "$L" "long 6"
ost_add_app "$S" stubborn
ost_start

# "run" answers 200 ms later; an app that died by then gives "run failed" (the deferred
# request itself completes with status 0).
t0=$(now_ms)
ost_expect_reply run "{\"appname\":\"$X\"}" -1 "run failed" 0
[ $(( $(now_ms) - t0 )) -ge 200 ] || fail "run answered before 200 ms"
ost_expect_reply run "{\"appname\":\"$L\"}" 0
ost_expect_reply run "{\"appname\":\"$S\"}" 0

# S: "stop" a second after the start kills it despite SIGTERM being ignored; the daemon's own
# kill is not counted as a quick exit, and it is not restarted.
spid=$(ost_field "$S" pid)
[ "$spid" -gt 0 ] || fail "$S pid $spid"
sleep 1
ost_expect_reply stop "{\"appname\":\"$S\"}" 0
[ "$(ost_field "$S" status)" = stopped ] && [ "$(ost_field "$S" pid)" = -1 ] || fail "$S state"
[ "$(ost_field "$S" halt)" = true ] || fail "$S halt"
[ "$(ost_field "$S" respawn_count)" = 0 ] || fail "$S count $(ost_field "$S" respawn_count)"
wait_for 5 proc_gone "$spid" || fail "$S survived stop"
grep -q '^Disable: 1' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/$S.control" ||
    fail "stop left the boot switch on"

ost_call run "{\"appname\":\"$Q\"}" >/dev/null

# Q: restarted 5 s after its exit. "stop" while the next restart is pending stops it for good:
# it answers success, sets halt and the boot switch off, and the timer starts nothing.
wait_for 10 starts_ge "$Q" 2 || fail "$Q not restarted"
# shellcheck disable=SC2046 # one word per start time
set -- $(awk '{ print $1 }' "$(ost_app_dir "$Q")/starts.log")
gap=$(( $2 - $1 ))
[ "$gap" -ge 5000 ] && [ "$gap" -lt 8000 ] || fail "$Q restarted after $gap ms"
wait_for 5 field_is "$Q" pid -1 || fail "$Q did not end"
ost_expect_reply stop "{\"appname\":\"$Q\"}" 0
[ "$(ost_field "$Q" halt)" = true ] || fail "stop between lives left halt clear"
grep -q '^Disable: 1' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/$Q.control" ||
    fail "stop between lives left the boot switch on"
qn=$(ost_starts "$Q")
[ "$(ost_starts "$S")" = 1 ] || fail "$S restarted after stop"
ost_expect_reply stop "{\"appname\":\"$Q\"}" -1 "$Q not running"

# X: six quick ends in a row give up with respawn_count 6, status stopped, pid -1.
wait_for 40 field_is "$X" respawn_count 6 || fail "$X not given up"
[ "$(ost_field "$X" status)" = stopped ] && [ "$(ost_field "$X" pid)" = -1 ] || fail "$X state"
[ "$(grep -c "$X is in a crash loop 6 crashes" "$GATEWAY_ROOT/ostrel.log")" = 1 ] ||
    fail "crash loop record"
grep -q "^\\S* \\S* \\[warn\\] $X is in a crash loop 6 crashes, 0 seconds since last crash$" \
    "$GATEWAY_ROOT/ostrel.log" || fail "crash loop record form"

[ "$(ost_starts "$Q")" = "$qn" ] || fail "$Q restarted after a stop between lives"

# L: a run of 6 s resets the count, and it is restarted all the same.
wait_for 15 starts_ge "$L" 2 || fail "$L not restarted"
[ "$(ost_field "$L" respawn_count)" = 0 ] || fail "$L count"

# "run" resets halt, count and debug even when it then fails.
ost_expect_reply run "{\"appname\":\"$S\",\"debug\":\"1\"}" 0
[ "$(ost_field "$S" halt)" = false ] && [ "$(ost_field "$S" respawn_count)" = 0 ] ||
    fail "run did not reset $S"
grep -q '^Disable: 0' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/$S.control" ||
    fail "run left the boot switch off"
ost_expect_reply run "{\"appname\":\"$S\",\"debug\":3}" -1 "$S already running"
[ "$(ost_field "$S" debug)" = 3 ] || fail "debug not taken from a failing run"
ost_expect_reply run "{\"appname\":\"$X\"}" -1 "run failed" 0
[ "$(ost_field "$X" respawn_count)" = 0 ] || [ "$(ost_field "$X" respawn_count)" = 1 ] ||
    fail "run did not reset the crash count of $X"

# SIGTERM at shutdown kills every running app.
wait_for 10 field_gt "$L" pid 0 || fail "$L not running"
lpid=$(ost_field "$L" pid)
spid=$(ost_field "$S" pid)
ost_stop_daemon TERM
[ "$OST_STATUS" = 15 ] || fail "exit status $OST_STATUS"
wait_for 5 proc_gone "$lpid" || fail "$L survived the daemon"
wait_for 5 proc_gone "$spid" || fail "$S survived the daemon"
echo "ok"
