# Helpers of the app installation tests (sourced after lib.sh, lib_ostrel.sh and ost_setup).
#   inst_httpd DIR     busybox httpd on 127.0.0.1 serving DIR; its port in INST_PORT
#   inst_hostile MODE  the scripted HTTP server in MODE (overflow, stall, stallbody, size:N,
#                      trickle, file:PATH); its port in INST_HPORT
#   inst_dirs APPLET...  the gateway's /tmp, the served directory $W (GATEWAY_ROOT/www) and
#                      $GATEWAY_ROOT/bb holding busybox's APPLETs under their own names
#   inst_start FLAVOUR starts the daemon with the machine's tools (gnu) or with busybox's
#                      applets of $GATEWAY_ROOT/bb first in its PATH (busybox)
#   call METHOD JSON   calls quarnd.ostrel: the reply in $r, the method's status in $OST_RC
#   mkpkg NAME VERSION OUT [MKIPK OPTIONS...]  a package of the test app for the device

# An install is answered after a download and three package tool runs; under an emulator that
# takes longer than the client's default wait.
OST_TIMEOUT=${OST_TIMEOUT:-30}

inst_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

inst_can_connect() {
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1))"
}

inst_httpd() {
    INST_PORT=$(inst_free_port)
    gw_spawn "$GATEWAY_ROOT/httpd.log" busybox httpd -f -p "127.0.0.1:$INST_PORT" -h "$1"
    wait_for 10 inst_can_connect "$INST_PORT" || fail "httpd did not start"
}

inst_hostile() {
    pf=$GATEWAY_ROOT/hostile.port.$$.$(date +%s%N)
    gw_spawn "$GATEWAY_ROOT/hostile.log" "$GW_BIN/http_script_server" "$1" "$pf"
    wait_for 10 test -s "$pf" || fail "scripted server $1 did not start"
    # shellcheck disable=SC2034 # read by the tests that source this file
    INST_HPORT=$(cat "$pf")
    rm -f "$pf"
}

inst_dirs() {
    W=$GATEWAY_ROOT/www
    mkdir -p "$GATEWAY_ROOT/tmp" "$W" "$GATEWAY_ROOT/bb"
    for applet in "$@"; do
        ln -s "$(command -v busybox)" "$GATEWAY_ROOT/bb/$applet"
    done
}

inst_start() {
    if [ "$1" = busybox ]; then
        ost_start PATH="$GATEWAY_ROOT/bb:$PATH"
    else
        ost_start
    fi
}

call() {
    ost_call "$@" >"$GATEWAY_ROOT/reply"
    # shellcheck disable=SC2034 # the reply, read by the tests that source this file
    r=$(cat "$GATEWAY_ROOT/reply")
}

mkpkg() {
    n=$1 v=$2 o=$3
    shift 3
    sh "$GW_FIXTURES/ipk/mkipk.sh" -n "$n" -v "$v" -a "$OST_ARCH" -m "Vendor $v" \
        -x "$GW_BIN/gwtestapp" "$@" "$o" || fail "mkipk $n $v"
}
