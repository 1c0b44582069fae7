# Bus helpers for integration tests (source after lib.sh and gw_mkroot).
#   bus_start          starts the broker on $GATEWAY_ROOT/var/run/ubus/ubus.sock, named with -s
#                      (never the machine's default socket), and waits until it takes
#                      connections; sets BUS_SOCK and BUS_PID
#   bus_link_default   in a private /run (private_run.sh), makes /var/run/ubus the test's
#                      socket directory, where the system's bus libraries look
#   bus_wait_object P  waits until the object path P is on the bus
#   bus_up             succeeds when the broker answers (client: $UBUS, by default the build's)

bus_up() {
    "${UBUS:-$GW_BIN/ubus}" -s "$BUS_SOCK" -S list >/dev/null 2>&1
    [ $? -ne 255 ]
}

bus_link_default() {
    mkdir -p "$GATEWAY_ROOT/var/run/ubus"
    if [ "${GW_PRIVATE_RUN:-0}" = 1 ]; then
        ln -sfn "$GATEWAY_ROOT/var/run/ubus" /run/ubus
    fi
}

bus_start() {
    BUS_SOCK=$GATEWAY_ROOT/var/run/ubus/ubus.sock
    bus_link_default
    gw_spawn "$GATEWAY_ROOT/ubusd.log" "$GW_BIN/ubusd" -s "$BUS_SOCK"
    # shellcheck disable=SC2034 # read by the tests that source this file
    BUS_PID=$!
    wait_for 20 bus_up || fail "the broker does not answer on $BUS_SOCK"
}

bus_wait_object() {
    wait_for "${2:-20}" "$GW_BIN/ubus" -s "$BUS_SOCK" -S list "$1" || fail "object $1 is not on the bus"
}
