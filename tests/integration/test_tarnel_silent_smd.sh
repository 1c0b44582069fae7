# A management daemon that takes the connection and never answers holds nothing: the daemon
# starts, serves its loop (a dump comes at once) and keeps running; the registration's missing
# answer is logged once and asked again later. The same after a real smd went away and a silent
# one took its socket: every attempt to come back leaves the loop free.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_debug_root
log=$TN_LOG
sock=$GATEWAY_ROOT/var/smd.sock

silent_smd() {
    rm -f "$sock"
    gw_spawn "$GATEWAY_ROOT/silent.log" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
held = []
end = time.time() + 120
while time.time() < end:
    s.settimeout(1)
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass' "$sock"
    SILENT_PID=$!
    wait_for 10 test -S "$sock" || fail "silent peer did not start"
}

# dump_within MS: a dump is asked for and written within MS milliseconds.
dump_within() {
    before=$(tn_count "$log" "Tarnel Debug")
    t0=$(date +%s%N)
    kill -USR1 "$TARNEL_PID"
    wait_for 10 sh -c "[ \$(grep -cF 'Tarnel Debug' '$log') -gt $before ]" || fail "$1: no dump"
    took=$((($(date +%s%N) - t0) / 1000000))
    [ "$took" -le "$2" ] || fail "$1: dump after $took ms"
}

mkdir -p "$GATEWAY_ROOT/var"
silent_smd
cms_start_tarnel
wait_log 5 "$log" "policy file url:" || fail "start-up held by the silent peer"
dump_within "start-up" 1500
wait_log 15 "$log" "REGISTER_EVENT_INTEREST for 0x10000271 failed, ret=9005" ||
    fail "missing answer not logged"
sleep 3
kill -0 "$TARNEL_PID" || fail "tarnel ended against a silent peer"
[ "$(tn_count "$log" "failed, ret=9005")" = 1 ] || fail "the missing answer was logged more than once"
dump_within "waiting for an answer" 1500
kill "$SILENT_PID"
wait "$SILENT_PID" 2>/dev/null || true

# A real smd that goes away; a silent one takes its place.
rm -f "$sock"
cms_start_smd
kill "$TARNEL_PID"
wait "$TARNEL_PID" 2>/dev/null || true
: >"$log"
cms_start_tarnel
wait_log 20 "$log" "REGISTER_EVENT_INTEREST for 0x10000271 succeeded" || fail "no registration"
kill "$CMS_SMD_PID"
wait "$CMS_SMD_PID" 2>/dev/null || true
wait_log 10 "$log" "message channel closed" || fail "closed channel not noticed"
silent_smd
wait_log 20 "$log" "message channel open again" || fail "not attached to the new peer"
for i in 1 2 3; do dump_within "reattached, try $i" 1500; sleep 1; done
kill -0 "$TARNEL_PID" || fail "tarnel ended"
echo "PASS test_tarnel_silent_smd"
