# Containment tests' set-up (sourced after lib.sh and lib_ostrel.sh, inside a mount namespace
# of the test's own: "unshare -m --propagation private"). The daemon adds the apps' users to
# the gateway's /etc/passwd and the brokers read /etc/passwd: /etc gets a private overlay, and
# the root's etc is a link to it. The overlay comes before the broker: a broker that runs in a
# mount namespace of its own (the system bus libraries' wrapper) sees /etc as it was when it
# started.
# contain_setup: the root, the overlay, then the broker; the real broker when it is at hand
# ($GW_REALBUS). Sets UBUS_CLI and UBUS_LIB (empty for the project's client).
REALBUS=${GW_REALBUS:-/work/shared/realbus}
# shellcheck disable=SC2034 # OST_UBUSD, UBUS_CLI and UBUS_LIB are read by ost_setup and the tests
contain_setup() {
    if [ "${1:-real}" = real ] && [ -x "$REALBUS/sbin/ubusd" ]; then
        OST_UBUSD="env LD_LIBRARY_PATH=$REALBUS/lib $REALBUS/sbin/ubusd"
        UBUS_CLI=$REALBUS/bin/ubus UBUS_LIB=$REALBUS/lib
    else
        OST_UBUSD="$GW_BIN/ubusd"
        UBUS_CLI=$GW_BIN/ubus UBUS_LIB=
    fi
    ost_root
    etc=$GATEWAY_ROOT/.etc
    mkdir "$etc" "$etc/up" "$etc/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$etc/up,workdir=$etc/work" /etc ||
        fail "no overlay for /etc"
    ln -s /etc "$GATEWAY_ROOT/etc"
    mkdir -p "$GATEWAY_ROOT/data" "$GATEWAY_ROOT/tmp" /etc/ostrel
    ost_broker
}

# contain_pkg NAME EXE [CONTROL_LINE]: NAME's package at $GATEWAY_ROOT/pkgs/NAME.ipk ($VER).
contain_pkg() {
    sh "$GW_FIXTURES/ipk/mkipk.sh" -n "$1" -v "${VER:-1.0.0}" -a "$OST_ARCH" -x "$2" \
        -k "${3:-Disable: 1}" "$GATEWAY_ROOT/pkgs/$1.ipk" || fail "mkipk $1"
}

# contain_install NAME: installs NAME's package through the daemon.
contain_install() {
    r=$(OST_TIMEOUT=30 ost_call install "{\"url\":\"$GATEWAY_ROOT/pkgs/$1.ipk\"}")
    [ "$(json_get "$r" "d['result']")" = 0 ] || fail "install $1: $r"
}

# contain_uid NAME: the app's user id.
contain_uid() { awk -v u="app_$1" -F: '$1 == u { print $3 }' /etc/passwd; }
