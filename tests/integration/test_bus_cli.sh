#!/bin/sh
# Broker, command-line client and a test object: publishing, listing with signatures, calls,
# deferred replies, time-outs, every status code with the client's exit code, callers that
# are not root, and objects leaving with their owner.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_bus.sh"
if [ ! -x "$GW_BIN/bus_testobj" ]; then
    echo "SKIP: built against the system's bus libraries (no bus_testobj)"
    exit 0
fi
gw_mkroot
bus_start
UBUS=$GW_BIN/ubus
T=$GATEWAY_ROOT

gw_spawn "$T/obj.log" "$GW_BIN/bus_testobj" test.obj test.other
OBJ_PID=$!
wait_log 20 "$T/obj.log" ready || fail "test object not published"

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
SIG
cmp -s "$T/sig" "$T/want" || fail "-v list signatures:
$(cat "$T/sig")"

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
# a negative status (handlers answer -1 for their own failures) is a status like any other
expect 255 "$T/o" "$T/e" "$UBUS" -S call test.obj echo '{"code":-1}'
same "$T/o" '{"code":-1}'
expect 1 "$T/o" "$T/e" "$UBUS" call test.obj echo '{"code":-1}'
same "$T/e" 'Command failed: ubus call test.obj echo {"code":-1} (Unknown error: -1)'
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
expect 254 "$T/o" "$T/e" "$UBUS" call test.obj
grep -q '^Usage:' "$T/e" || fail "no usage text for a short call"
expect 254 "$T/o" "$T/e" "$UBUS" frobnicate
expect 255 "$T/o" "$T/e" "$UBUS" -s "$T/no.sock" list
same "$T/e" "Failed to connect to ubus"
expect 255 "$T/o" "$T/e" "$UBUS" -S -s "$T/no.sock" list
[ ! -s "$T/e" ] || fail "-S printed $(cat "$T/e")"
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
chmod 755 "$T"
NOBODY="setpriv --reuid=65534 --regid=65534 --clear-groups"
expect 0 "$T/o" "$T/e" $NOBODY "$UBUS" list
[ ! -s "$T/o" ] || fail "nobody listed $(cat "$T/o")"
expect 4 "$T/o" "$T/e" $NOBODY "$UBUS" call test.obj whoami
same "$T/e" "Command failed: Not found"
[ ! -s "$T/o" ] || fail "nobody got a reply: $(cat "$T/o")"
expect 1 "$T/o" "$T/e" $NOBODY "$GW_BIN/bus_testobj" test.nobody
same "$T/e" "Failed to add object: Invalid argument"
expect 4 "$T/o" "$T/e" "$UBUS" list test.nobody

# --- objects leave with their owner; the broker stays up
kill "$OBJ_PID"
wait "$OBJ_PID" 2>/dev/null || true
wait_for 20 sh -c '"$1" -S list test.obj; [ $? -eq 4 ]' sh "$UBUS" || fail "test.obj outlived its owner"
kill -0 "$BUS_PID" || fail "broker died"
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/ubusd.log" && fail "sanitizer report in broker log"
echo "bus cli: all passed"
