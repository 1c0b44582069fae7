# Bus helpers for integration tests (source after lib.sh and gw_mkroot).
#   bus_start [ARG..]  starts the broker with ARGs on $GATEWAY_ROOT/var/run/ubus/ubus.sock,
#                      named with -s (never the machine's default socket), and waits until it
#                      takes connections; sets BUS_SOCK and BUS_PID
#   bus_link_default   in a private /run (private_run.sh), makes /var/run/ubus the test's
#                      socket directory, where the system's bus libraries look
#   bus_is_system      succeeds in the build on the system's bus libraries, broker and client
#                      (its tests run under private_run.sh)
#   bus_wait_object P  waits until the object path P is on the bus
#   bus_up             succeeds when the broker answers (client: $UBUS, by default the build's)
#   run_table          runs a table of client command lines (below)
#   bus_for_nobody P.. copies programs P and the build's libraries where an unprivileged user
#                      can run them, whatever the permissions above the build; prints the folder

bus_up() {
    "${UBUS:-$GW_BIN/ubus}" -s "$BUS_SOCK" -S list >/dev/null 2>&1
    [ $? -ne 255 ]
}

bus_is_system() { [ "${GW_PRIVATE_RUN:-0}" = 1 ]; }

bus_link_default() {
    mkdir -p "$GATEWAY_ROOT/var/run/ubus"
    if bus_is_system; then
        ln -sfn "$GATEWAY_ROOT/var/run/ubus" /run/ubus
    fi
}

bus_start() {
    BUS_SOCK=$GATEWAY_ROOT/var/run/ubus/ubus.sock
    bus_link_default
    gw_spawn "$GATEWAY_ROOT/ubusd.log" "$GW_BIN/ubusd" -s "$BUS_SOCK" "$@"
    # shellcheck disable=SC2034 # read by the tests that source this file
    BUS_PID=$!
    wait_for 20 bus_up || fail "the broker does not answer on $BUS_SOCK"
}

bus_wait_object() {
    wait_for "${2:-20}" "$GW_BIN/ubus" -s "$BUS_SOCK" -S list "$1" || fail "object $1 is not on the bus"
}

# run_table: reads rows "name|exit|stdout|stderr|arguments" from standard input and runs
# $UBUS with the arguments (shell words) of each. stdout and stderr are printf %b texts that
# must match exactly, or glob patterns when they start with "~".
matches() { # matches FILE WANT
    got=$(cat "$1")
    want=$(printf '%b' "$2")
    # shellcheck disable=SC2254 # after "~" the wanted text is a glob pattern
    case $want in
    "~"*) case $got in ${want#"~"}) return 0 ;; esac ;;
    *) [ "$got" = "$want" ] && return 0 ;;
    esac
    return 1
}
run_table() {
    while IFS='|' read -r name code out err args; do
        [ -n "$name" ] || continue
        set +e
        eval "\"\$UBUS\" $args" >"$GATEWAY_ROOT/to" 2>"$GATEWAY_ROOT/te"
        rc=$?
        set -e
        [ "$rc" = "$code" ] || fail "$name: exit $rc, wanted $code; stderr: $(cat "$GATEWAY_ROOT/te")"
        matches "$GATEWAY_ROOT/to" "$out" || fail "$name: stdout [$(cat "$GATEWAY_ROOT/to")], wanted [$out]"
        matches "$GATEWAY_ROOT/te" "$err" || fail "$name: stderr [$(cat "$GATEWAY_ROOT/te")], wanted [$err]"
    done
}


bus_for_nobody() {
    dir=$GATEWAY_ROOT/nobody
    mkdir -p "$dir"
    cp "$@" "$dir/"
    for lib in "$GW_BIN"/../lib/*.so*; do
        [ -e "$lib" ] && cp -P "$lib" "$dir/"
    done
    chmod 755 "$GATEWAY_ROOT" "$dir"
    echo "$dir"
}
