# Helpers for the app daemon's integration tests (sourced after lib.sh).
# ost_setup makes a root with the host package tool and a bus broker; ost_add_app installs a
# test app through the package tool; ost_start runs the daemon; ost_call calls its object.

OST_ARCH=testarch

# ost_setup: fresh GATEWAY_ROOT, package tool configuration and tool (ost_root), broker
# running (ost_broker).
ost_setup() {
    ost_root
    ost_broker
}

ost_root() {
    gw_mkroot
    # As "/" on the gateway: the apps run under users of their own and pass through it.
    chmod 0755 "$GATEWAY_ROOT"
    mkdir -p "$GATEWAY_ROOT/quarn/bin" "$GATEWAY_ROOT/var/run/ubus" "$GATEWAY_ROOT/pkgs"
    printf 'dest root /quarn/apps\ndest ram /tmp\nlists_dir ext /var/opkg-lists\narch %s 10\n' \
        "$OST_ARCH" >"$GATEWAY_ROOT/quarn/bin/opkg.conf"
    cp "$GW_BIN/opkg" "$GATEWAY_ROOT/quarn/bin/opkg"
    OST_SOCK=$GATEWAY_ROOT/var/run/ubus/ubus.sock
    # In a private /run (system bus libraries), the daemon's default socket is the test's.
    if [ "${GW_PRIVATE_RUN:-0}" = 1 ]; then ln -sfn "$GATEWAY_ROOT/var/run/ubus" /run/ubus; fi
}

ost_broker() {
    # OST_UBUSD: another broker command (words), given the access-list directory of the root.
    if [ -n "${OST_UBUSD:-}" ]; then
        # shellcheck disable=SC2086
        gw_spawn "$GATEWAY_ROOT/ubusd.log" $OST_UBUSD -A "$GATEWAY_ROOT/usr/share/acl.d" -s "$OST_SOCK"
    else
        gw_spawn "$GATEWAY_ROOT/ubusd.log" "$GW_BIN/ubusd" -s "$OST_SOCK"
    fi
    wait_for 10 test -S "$OST_SOCK" || fail "broker did not start"
}

# ost_add_app NAME MODE [CONTROL_LINE]: installs the test app as NAME; MODE is written to its
# "mode" file (see tests/fixtures/apps/gwtestapp.cpp). "noexec" installs a file that cannot
# be executed instead.
ost_add_app() {
    name=$1 mode=$2 extra=${3:-Disable: 1}
    pkg=$GATEWAY_ROOT/pkgs/$name.ipk
    sh "$GW_FIXTURES/ipk/mkipk.sh" -n "$name" -v 1.0.0 -a "$OST_ARCH" -m "Test Vendor" \
        -k "$extra" -x "$GW_BIN/gwtestapp" "$pkg" || fail "mkipk $name"
    "$GATEWAY_ROOT/quarn/bin/opkg" install "$pkg" >/dev/null || fail "opkg install $name"
    files=$GATEWAY_ROOT/quarn/apps/$name/files
    [ -f "$files/$name" ] || fail "$name not installed"
    if [ "$mode" = noexec ]; then
        echo "not a program" >"$files/$name"
        chmod 0644 "$files/$name"
    else
        echo "$mode" >"$files/mode"
    fi
}

# ost_app_dir NAME: where the app keeps starts.log, env.out, calls.log, write.out: its data
# directory when it runs contained, next to its program when it is trusted.
ost_app_dir() {
    if ost_trusted "$1"; then echo "$GATEWAY_ROOT/quarn/apps/$1/files"
    else echo "$GATEWAY_ROOT/quarn/apps/$1/data"; fi
}

# ost_set_mode NAME MODE: what the installed test app does at its next start.
ost_set_mode() {
    mkdir -p "$GATEWAY_ROOT/quarn/apps/$1/files"
    echo "$2" >"$GATEWAY_ROOT/quarn/apps/$1/files/mode"
}

# ost_trusted NAME: whether the app runs trusted (the protected app, or listed by the operator).
ost_trusted() {
    [ "$1" = nwardclt ] || [ "$1" = nWardAP ] ||
        grep -qxF "$1" "$GATEWAY_ROOT/etc/ostrel/trusted_apps" 2>/dev/null
}

# ost_trust NAME...: the operator lists the apps as trusted.
ost_trust() {
    mkdir -p "$GATEWAY_ROOT/etc/ostrel"
    printf '%s\n' "$@" >>"$GATEWAY_ROOT/etc/ostrel/trusted_apps"
}

# ost_starts NAME: how many times the app has started.
ost_starts() {
    f=$(ost_app_dir "$1")/starts.log
    if [ -f "$f" ]; then wc -l <"$f" | tr -d ' '; else echo 0; fi
}

# ost_start [ENV...]: runs the daemon with standard output in ostrel.out and standard error
# in ostrel.log; waits until its object is published. Sets OST_PID.
ost_start() {
    env "$@" "$GW_BIN/ostrel" >"$GATEWAY_ROOT/ostrel.out" 2>"$GATEWAY_ROOT/ostrel.log" &
    OST_PID=$!
    GW_PIDS="$GW_PIDS $OST_PID"
    wait_for 20 "$GW_BIN/ubus" -s "$OST_SOCK" list quarnd.ostrel || fail "object not published"
}

# ost_stop_daemon SIGNAL: signals the daemon and waits; its exit status goes to OST_STATUS.
ost_stop_daemon() {
    kill -"$1" "$OST_PID"
    OST_STATUS=0
    # shellcheck disable=SC2034 # read by the tests that source this file
    wait "$OST_PID" || OST_STATUS=$?
}

# ost_call METHOD [JSON]: the compact reply of quarnd.ostrel METHOD; the client's exit status
# (the method's status) goes to OST_RC. OST_TIMEOUT (seconds) bounds the call.
ost_call() {
    OST_RC=0
    "$GW_BIN/ubus" -s "$OST_SOCK" -S -t "${OST_TIMEOUT:-5}" call quarnd.ostrel "$@" || OST_RC=$?
}

# json_get JSON EXPR: evaluates a Python expression on the parsed JSON `d`.
json_get() {
    printf '%s' "$1" | python3 -c '
import json, sys
d = json.load(sys.stdin)
v = eval(sys.argv[1])
print(json.dumps(v) if isinstance(v, (dict, list, bool)) or v is None else v)' "$2"
}

# ost_field NAME FIELD: FIELD of app NAME in the "list" reply.
ost_field() {
    json_get "$(ost_call list)" "[a for a in d['quarnd.ostrel'] if a['name'] == '$1'][0]['$2']"
}

# ost_expect_reply METHOD JSON RESULT [FAILREASON [STATUS]]: checks "result", "failreason"
# and the method's status (by default the result).
ost_expect_reply() {
    OST_RC=0
    r=$("$GW_BIN/ubus" -s "$OST_SOCK" -S -t "${OST_TIMEOUT:-5}" call quarnd.ostrel "$1" "$2") ||
        OST_RC=$?
    [ "$(json_get "$r" "d.get('result')")" = "$3" ] || fail "$1 $2: result in '$r', want $3"
    want_rc=${5:-$(( $3 & 255 ))}
    [ "$OST_RC" = "$want_rc" ] || fail "$1 $2: status $OST_RC, want $want_rc"
    if [ $# -ge 4 ]; then
        [ "$(json_get "$r" "d.get('failreason')")" = "$4" ] ||
            fail "$1 $2: failreason in '$r', want '$4'"
    else
        [ "$(json_get "$r" "'failreason' in d")" = false ] || fail "$1 $2: unexpected '$r'"
    fi
}

# proc_gone PID: the process no longer exists (or is only a zombie).
proc_gone() {
    [ ! -r "/proc/$1/stat" ] && return 0
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Conditions for wait_for, evaluated afresh at each poll.
# field_is NAME FIELD VALUE / field_gt NAME FIELD VALUE / starts_ge NAME COUNT
field_is() { [ "$(ost_field "$1" "$2")" = "$3" ]; }
field_gt() { v=$(ost_field "$1" "$2") && [ "$v" -gt "$3" ]; }
starts_ge() { [ "$(ost_starts "$1")" -ge "$2" ]; }
