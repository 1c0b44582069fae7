#!/bin/sh
# Broker, command-line client and a test object: a table of command lines with the exact
# stdout, stderr and exit code the gateway's own client gives, events (send, listen, wait_for,
# the broker's object announcements), subscriptions, publishing, listing with signatures,
# calls, deferred replies, time-outs, every status code with the client's exit code, callers
# that are not root, and objects leaving with their owner.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_bus.sh"
if [ ! -x "$GW_BIN/bus_testobj" ]; then
    echo "skipped: no bus_testobj in this build"
    exit 77
fi
gw_mkroot
bus_start
UBUS=$GW_BIN/ubus
T=$GATEWAY_ROOT

# --- a bus without objects lists nothing, successfully
run_table <<'ROWS'
empty bus: list|0|||list
empty bus: -v list|0|||-v list
empty bus: -S list|0|||-S list
ROWS

gw_spawn "$T/obj.log" "$GW_BIN/bus_testobj" test.obj test.other
OBJ_PID=$!
wait_log 20 "$T/obj.log" ready || fail "test object not published"

# --- command lines where this client answers as the gateway's own does
NOSOCK=$T/no.sock
USAGE="~Usage: *"
run_table <<ROWS
negative status: the failure line, then the status reported again|1|{\\n\\t"code": -1\\n}|Command failed: ubus call test.obj echo {"code":-1} (Unknown error: -1)\\nCommand failed: Invalid command|call test.obj echo '{"code":-1}'
negative status with -S: silent|255|{"code":-1}||-S call test.obj echo '{"code":-1}'
-S -v list: names only|0|test.obj||-S -v list test.obj
option after the command|0|~'test.obj' @*\\t"echo":{*||list -v test.obj
options after the call's arguments|0|{"s":"hi"}||call test.obj echo '{"s":"hi"}' -S
no command|1||$USAGE|
no command, options only|1||$USAGE|-S -t 5
unknown option|1||~*invalid option*Usage: *|-x list
unknown command|254||$USAGE|frobnicate
short call|254||$USAGE|call test.obj
missing socket: list|255||Failed to connect to ubus|-s $NOSOCK list
missing socket: unknown command|255||Failed to connect to ubus|-s $NOSOCK frobnicate
missing socket: short call|255||Failed to connect to ubus|-s $NOSOCK call test.obj
missing socket with -S|255|||-S -s $NOSOCK list
send: an event|0|||send test.ev '{"a":1}'
send: no data|0|||send test.ev
send: data not an object|12||Command failed: Parsing message data failed|send test.ev '[1]'
send: data not an object, -S|12|||-S send test.ev '[1]'
send: the broker's own events cannot be forged|6||Command failed: Permission denied|send ubus.object.add '{"id":1}'
send: no event name|254||$USAGE|send
wait_for: objects already there|0|||wait_for test.obj test.other
wait_for: an object that never comes|7||Command failed: Request timed out|-t 1 wait_for test.obj never.there
wait_for: no object|254||$USAGE|wait_for
subscribe: no such object|255||Error while registering for event 'no.such.object': Not found|subscribe no.such.object
subscribe: no such object, -S|255|||-S subscribe no.such.object
subscribe: no object|255||You need to specify an object to subscribe to|subscribe
monitor: a type that does not exist|1||$USAGE|-m bogus monitor
monitor: the monitor's own messages are no type to ask for|1||$USAGE|-m monitor monitor
monitor: a direction that does not exist|1||$USAGE|-M x monitor
ROWS

# --- the usage text, to the byte (but for the program's name)
set +e
"$UBUS" 2>"$T/usage"
set -e
sed '1s/^Usage: [^ ]* /Usage: ubus /' "$T/usage" >"$T/usage1"
printf '%b' 'Usage: ubus [<options>] <command> [arguments...]\nOptions:
 -s <socket>:\t\tSet the unix domain socket to connect to
 -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete
 -S:\t\t\tUse simplified output (for scripts)
 -v:\t\t\tMore verbose output
 -m <type>:\t\t(for monitor): include a specific message type
\t\t\t(can be used more than once)
 -M <r|t>\t\t(for monitor): only capture received or transmitted traffic

Commands:
 - list [<path>]\t\t\tList objects
 - call <path> <method> [<message>]\tCall an object method
 - subscribe <path> [<path>...]\tSubscribe to object(s) notifications
 - listen [<path>...]\t\t\tListen for events
 - send <type> [<message>]\t\tSend an event
 - wait_for <object> [<object>...]\tWait for multiple objects to appear on ubus
 - monitor\t\t\t\tMonitor ubus traffic

' >"$T/want"
cmp -s "$T/usage1" "$T/want" || fail "usage text: $(diff "$T/want" "$T/usage1")"

# --- a request with broken attributes is refused with status 2; the connection stays usable
python3 "$GW_SRC/tests/integration/bus_raw_peer.py" "$BUS_SOCK" >"$T/raw" 2>&1 ||
    fail "raw peer: $(cat "$T/raw")"
# The second request ends in an attribute whose length runs past the message: this broker
# refuses the whole request (2), the system's reads the attributes before it and finds no
# such object (4). An intended difference: a request that does not parse is not acted on.
two=2
if bus_is_system; then two=4; fi
same_raw="invoke 1: status 2
invoke 2: status $two
lookup: status 0"
[ "$(cat "$T/raw")" = "$same_raw" ] || fail "raw peer got: $(cat "$T/raw")"

# --- events: listen prints one line per event, a pattern selects, wait_for returns once the
# objects are there; the broker announces objects coming and going
gw_spawn "$T/listen.out" "$UBUS" -t 8 listen 'test.*' 'ubus.object.*'
LISTEN_PID=$!
gw_spawn "$T/listen2.out" "$UBUS" -t 8 listen test.two
wait_for 10 sh -c '"$1" send test.sync; grep -q test.sync "$2"' sh "$UBUS" "$T/listen.out" ||
    fail "listener never got an event: $(cat "$T/listen.out")"
wait_for 10 sh -c '"$1" send test.two; grep -q test.two "$2"' sh "$UBUS" "$T/listen2.out" ||
    fail "second listener never got an event"
set +e
"$UBUS" -t 10 wait_for test.late test.obj >"$T/wait.out" 2>&1 &
WAIT_PID=$!
set -e
"$UBUS" send test.one '{"n":1,"s":"x","t":{"b":true}}'
"$UBUS" send other.event '{"n":2}'
gw_spawn "$T/late.log" "$GW_BIN/bus_testobj" test.late
LATE_PID=$!
wait_log 20 "$T/late.log" ready || fail "late object not published"
set +e
wait "$WAIT_PID"
rc=$?
set -e
[ "$rc" = 0 ] || fail "wait_for exited $rc: $(cat "$T/wait.out")"
kill "$LATE_PID"
wait "$LATE_PID" 2>/dev/null || true
set +e
wait "$LISTEN_PID"
rc=$?
set -e
[ "$rc" = 0 ] || fail "listen -t ended with $rc"
grep -v '"test.sync"\|"test.two"' "$T/listen.out" | sed 's/"id":-\{0,1\}[0-9]*/"id":N/' >"$T/heard"
cat >"$T/want" <<'HEARD'
{ "test.one": {"n":1,"s":"x","t":{"b":true}} }
{ "ubus.object.add": {"id":N,"path":"test.late"} }
{ "ubus.object.remove": {"id":N,"path":"test.late"} }
HEARD
cmp -s "$T/heard" "$T/want" || fail "listen heard:
$(cat "$T/heard")"
grep -q '"test.one"' "$T/listen2.out" && fail "a listener for test.two heard test.one"

# --- subscriptions: the object's owner sees its watchers, each watcher gets the notifications
expect_json() { # expect_json ARGS WANT: -S call with one reply line
    out=$("$UBUS" -S call test.obj "$@")
    # shellcheck disable=SC2153 # WANT is given by the caller, as an assignment before the call
    [ "$out" = "$WANT" ] || fail "call $*: got $out, wanted $WANT"
}
WANT='{"watched":false}' expect_json notify
gw_spawn "$T/sub.out" "$UBUS" -t 8 subscribe test.obj
SUB_PID=$!
wait_for 10 sh -c '"$1" -S call test.obj notify | grep -q true' sh "$UBUS" ||
    fail "the subscription never reached the object"
WANT='{"watched":true}' expect_json notify '{"type":"status","n":3}'
wait_log 10 "$T/sub.out" '"status"' || fail "no notification: $(cat "$T/sub.out")"
kill "$SUB_PID"
wait "$SUB_PID" 2>/dev/null || true
grep -v '"tick"' "$T/sub.out" >"$T/notes"
[ "$(cat "$T/notes")" = '{ "status": {"n":3} }' ] || fail "subscribe got: $(cat "$T/sub.out")"
wait_for 10 sh -c '"$1" -S call test.obj notify | grep -q false' sh "$UBUS" ||
    fail "the watcher's leaving never reached the object"

# expect RC OUTFILE ERRFILE CMD...: runs CMD, checks its exit code
expect() {
    want=$1 out=$2 err=$3
    shift 3
    set +e
    "$@" >"$out" 2>"$err"
    rc=$?
    set -e
    [ "$rc" = "$want" ] || fail "$* exited $rc, wanted $want; stderr: $(cat "$err")"
}

same() { # same FILE TEXT
    [ "$(cat "$1")" = "$2" ] || fail "got [$(cat "$1")], wanted [$2]"
}

# --- list
expect 0 "$T/o" "$T/e" "$UBUS" list
same "$T/o" "test.obj
test.other"
expect 0 "$T/o" "$T/e" "$UBUS" list 'test.ot*'
same "$T/o" "test.other"
expect 4 "$T/o" "$T/e" "$UBUS" list nothing.here
same "$T/e" "Command failed: Not found"

expect 0 "$T/o" "$T/e" "$UBUS" -v list test.obj
head -n 1 "$T/o" | grep -Eq "^'test.obj' @[0-9a-f]{8}$" || fail "-v list header: $(head -n 1 "$T/o")"
tab=$(printf '\t')
sed 1d "$T/o" >"$T/sig"
cat >"$T/want" <<SIG
${tab}"echo":{"s":"String","n":"Integer","code":"Integer"}
${tab}"defer":{"ms":"Integer","code":"Integer"}
${tab}"silent":{}
${tab}"empty":{}
${tab}"twice":{}
${tab}"whoami":{}
${tab}"relay":{"path":"String","method":"String","timeout":"Integer"}
${tab}"types":{"b":"Boolean","i":"Integer","s":"String","a":"Array","t":"Table","l":"(unknown)","d":"(unknown)"}
${tab}"notify":{"type":"String","n":"Integer"}
${tab}"watch":{"path":"String"}
SIG
cmp -s "$T/sig" "$T/want" || fail "-v list signatures:
$(cat "$T/sig")"

# --- monitor: every message the broker receives (<-) or sends (->) on the way of one call,
# with the client, the header's peer, the type and the attributes; -M t -m status keeps only
# the statuses the broker sends
gw_spawn "$T/mon.out" "$UBUS" monitor
MON_PID=$!
gw_spawn "$T/mon2.out" "$UBUS" -M t -m status monitor
MON2_PID=$!
wait_for 10 grep -q status "$T/mon.out" || fail "monitor did not start: $(cat "$T/mon.out")"
wait_for 10 grep -q status "$T/mon2.out" || fail "second monitor did not start"
"$UBUS" -S call test.obj echo '{"s":"m"}' >/dev/null
wait_for 10 grep -q '^-> .*"status":0,"objid"' "$T/mon.out" || fail "monitor: $(cat "$T/mon.out")"
kill "$MON_PID" "$MON2_PID"
wait "$MON_PID" "$MON2_PID" 2>/dev/null || true
caller=$(sed -n 's/^<- \([0-9a-f]\{8\}\) .*"method":"echo","data":{"s":"m"}.*/\1/p' "$T/mon.out")
[ -n "$caller" ] || fail "monitor saw no call: $(cat "$T/mon.out")"
grep "$caller" "$T/mon.out" | sed -E 's/[0-9a-f]{8} #[0-9a-f]{8}/C #P/; s/"(objid|objtype)":-?[0-9]+/"\1":N/g; s/"signature":\{.*\}\}/"signature":S/' >"$T/seen"
cat >"$T/want" <<'SEEN'
-> C #P          hello: {}
<- C #P         lookup: {"objpath":"test.obj"}
-> C #P           data: {"objpath":"test.obj","objid":N,"objtype":N,"signature":S
-> C #P         status: {"status":0}
<- C #P         invoke: {"objid":N,"method":"echo","data":{"s":"m"}}
-> C #P         invoke: {"objid":N,"method":"echo","data":{"s":"m"},"user":"root","group":"root"}
<- C #P           data: {"objid":N,"data":{"s":"m"}}
-> C #P           data: {"objid":N,"data":{"s":"m"}}
<- C #P         status: {"status":0,"objid":N}
-> C #P         status: {"status":0,"objid":N}
SEEN
cmp -s "$T/seen" "$T/want" || fail "monitor saw:
$(cat "$T/seen")"
grep -v '^-> [0-9a-f]\{8\} #[0-9a-f]\{8\}         status: ' "$T/mon2.out" && fail "-M t -m status let other lines through"
[ "$(grep -c "$caller" "$T/mon2.out")" = 2 ] || fail "-M t -m status: $(cat "$T/mon2.out")"

# --- calls that succeed
expect 0 "$T/o" "$T/e" "$UBUS" call test.obj echo '{"s":"hi","n":5}'
same "$T/o" "$(printf '{\n\t"s": "hi",\n\t"n": 5\n}')"
expect 0 "$T/o" "$T/e" "$UBUS" -S call test.obj echo '{"s":"hi","n":5}'
same "$T/o" '{"s":"hi","n":5}'
expect 0 "$T/o" "$T/e" "$UBUS" call test.obj silent
[ ! -s "$T/o" ] || fail "silent method printed $(cat "$T/o")"
expect 0 "$T/o" "$T/e" "$UBUS" call test.obj empty
same "$T/o" "$(printf '{\n\t\n}')"
expect 0 "$T/o" "$T/e" "$UBUS" -S call test.obj twice
same "$T/o" '{"n":1}
{"n":2}'
expect 0 "$T/o" "$T/e" "$UBUS" -S call test.obj whoami
same "$T/o" '{"user":"root","group":"root","object":"test.obj"}'
expect 0 "$T/o" "$T/e" "$UBUS" -S call test.obj defer
same "$T/o" '{"deferred":"done"}'
# a nested call from inside a handler, to an object of another process
gw_spawn "$T/third.log" "$GW_BIN/bus_testobj" test.third
wait_log 20 "$T/third.log" ready || fail "second test object not published"
expect 0 "$T/o" "$T/e" "$UBUS" call test.obj relay '{"path":"test.third","method":"silent"}'
# to its own process: held until the handler returns, so the inner call times out
expect 249 "$T/o" "$T/e" "$UBUS" call test.obj relay '{"path":"test.other","method":"silent","timeout":100}'

# --- time-out: a reply due after 3 s against a 1 s limit; the late reply must not upset
# the broker or the next call
expect 249 "$T/o" "$T/e" "$UBUS" -t 1 call test.obj defer '{"ms":3000}'
same "$T/e" 'Command failed: ubus call test.obj defer {"ms":3000} (Request timed out)'
expect 0 "$T/o" "$T/e" "$UBUS" -S call test.obj defer '{"ms":10,"code":0}'

# --- each status code returned by a handler: stderr is not a terminal here
for code in 1 3 4 5 6 7 8 9 10 11 12 13; do
    case $code in
    1) text="Invalid command" ;; 3) text="Method not found" ;; 4) text="Not found" ;;
    5) text="No response" ;; 6) text="Permission denied" ;; 7) text="Request timed out" ;;
    8) text="Operation not supported" ;; 9) text="Unknown error" ;;
    10) text="Connection failed" ;; 11) text="Out of memory" ;;
    12) text="Parsing message data failed" ;; 13) text="System error" ;;
    esac
    expect $((256 - code)) "$T/o" "$T/e" "$UBUS" call test.obj echo "{\"code\":$code}"
    same "$T/e" "Command failed: ubus call test.obj echo {\"code\":$code} ($text)"
    # the reply sent before the failing status is still printed
    same "$T/o" "$(printf '{\n\t"code": %s\n}' "$code")"
    expect $code "$T/o" "$T/e" "$UBUS" -S call test.obj echo "{\"code\":$code}"
    [ ! -s "$T/e" ] || fail "-S printed $(cat "$T/e")"
done
# status 2 collides with the usage code: the usage text follows
expect 254 "$T/o" "$T/e" "$UBUS" call test.obj echo '{"code":2}'
head -n 1 "$T/e" | grep -qxF 'Command failed: ubus call test.obj echo {"code":2} (Invalid argument)' ||
    fail "status 2: $(cat "$T/e")"
grep -q '^Usage:' "$T/e" || fail "status 2 without usage text"
# a deferred completion carries its own status
expect 252 "$T/o" "$T/e" "$UBUS" call test.obj defer '{"ms":10,"code":4}'

# --- failures decided before or around the call
expect 253 "$T/o" "$T/e" "$UBUS" call test.obj nosuchmethod
same "$T/e" "Command failed: ubus call test.obj nosuchmethod (Method not found)"
expect 3 "$T/o" "$T/e" "$UBUS" -S call test.obj nosuchmethod
expect 4 "$T/o" "$T/e" "$UBUS" call no.such.object echo
same "$T/e" "Command failed: Not found"
expect 244 "$T/o" "$T/e" "$UBUS" call test.obj echo '[1]'
same "$T/e" "Command failed: ubus call test.obj echo [1] (Parsing message data failed)"
expect 244 "$T/o" "$T/e" "$UBUS" call test.obj echo '{"s":'
# -s reaches the same broker as the default path
expect 0 "$T/o" "$T/e" "$UBUS" -s "$BUS_SOCK" list test.obj

# a terminal on stderr gets the short error form and the plain status
if command -v script >/dev/null 2>&1; then
    set +e
    script -qec "$UBUS call test.obj nosuchmethod" /dev/null >"$T/tty" 2>&1
    rc=$?
    set -e
    [ "$rc" = 3 ] || fail "tty call exited $rc"
    grep -q "Command failed: Method not found" "$T/tty" || fail "tty text: $(cat "$T/tty")"
fi

# --- callers that are not root: see nothing, cannot call, cannot publish
# They run from a copy that nobody can reach, wherever the build is.
N=$(bus_for_nobody "$UBUS" "$GW_BIN/bus_testobj")
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH="$N" "$@"; }
NUBUS=$N/ubus
expect 0 "$T/o" "$T/e" as_nobody "$NUBUS" list
[ ! -s "$T/o" ] || fail "nobody listed $(cat "$T/o")"
expect 252 "$T/o" "$T/e" as_nobody "$NUBUS" call test.obj whoami
same "$T/e" "Command failed: ubus call test.obj whoami (Not found)"
[ ! -s "$T/o" ] || fail "nobody got a reply: $(cat "$T/o")"
expect 1 "$T/o" "$T/e" as_nobody "$N/bus_testobj" test.nobody
same "$T/e" "Failed to add object: Invalid argument"
expect 255 "$T/o" "$T/e" as_nobody "$NUBUS" -t 1 listen
same "$T/e" "Error while registering for event '*': Permission denied"
expect 6 "$T/o" "$T/e" as_nobody "$NUBUS" send test.ev
same "$T/e" "Command failed: Permission denied"
expect 4 "$T/o" "$T/e" "$UBUS" list test.nobody

# --- objects leave with their owner; the broker stays up
kill "$OBJ_PID"
wait "$OBJ_PID" 2>/dev/null || true
wait_for 20 sh -c '"$1" -S list test.obj; [ $? -eq 4 ]' sh "$UBUS" || fail "test.obj outlived its owner"
kill -0 "$BUS_PID" || fail "broker died"
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/ubusd.log" && fail "sanitizer report in broker log"
echo "bus cli: all passed"
