# Pieces of the demo (sourced by scripts/demo.sh, which sets src): the build, the root, the
# account it prints, waiting with a progress line, the servers and the files they serve, and
# the clean-up that checks that nothing it started is left.

# The integration tests' helpers: starting processes (gw_spawn, GW_PIDS), the data model
# (cms_mdm_set), the broker's answer (bus_up), the upgrade daemon's gateway files, free ports
# and the https server (tn_*), JSON look-ups (json_get).
build=${GW_BUILD:-$src/build/demo}
GW_BIN=$build/bin GW_SRC=$src
# shellcheck source=../../tests/integration/lib.sh
. "$src/tests/integration/lib.sh"
# shellcheck source=../../tests/integration/lib_cms.sh
. "$src/tests/integration/lib_cms.sh"
# shellcheck source=../../tests/integration/lib_bus.sh
. "$src/tests/integration/lib_bus.sh"
# shellcheck source=../../tests/integration/lib_tarnel.sh
. "$src/tests/integration/lib_tarnel.sh"
# shellcheck source=../../tests/integration/lib_ostrel.sh
. "$src/tests/integration/lib_ostrel.sh"

# ---- the account (fail replaces the tests' own: the demo records it in its results)
step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }
ok() {
    printf '   ok: %s\n' "$*"
    printf 'ok      %s\n' "$*" >>"$ROOT/demo.results"
}
fail() {
    printf '   FAILED: %s\n' "$*" >&2
    printf 'FAILED  %s\n' "$*" >>"$ROOT/demo.results"
    exit 1
}
# check TEXT CMD...: runs CMD; "ok: TEXT" when it succeeds, otherwise the demo fails.
check() {
    text=$1
    shift
    if "$@" >/dev/null 2>&1; then ok "$text"; else fail "$text"; fi
}
# show FILE [LINES]: the last lines of FILE, indented.
show() { tail -n "${2:-5}" "$1" | sed 's/^/     | /'; }

# wait_until SECONDS TEXT CMD...: polls CMD until it succeeds, with a progress line "TEXT...
# N s" (rewritten in place on a terminal, every 15 s otherwise). Fails after SECONDS.
wait_until() {
    limit=$1 text=$2
    shift 2
    t0=$(date +%s)
    tty=0
    [ -t 1 ] && tty=1
    last=-1
    while :; do
        if "$@" >/dev/null 2>&1; then
            n=$(($(date +%s) - t0))
            if [ $tty = 1 ]; then printf '\r\033[K'; fi
            [ "$n" -ge 2 ] && printf '   %s... %d s\n' "$text" "$n"
            return 0
        fi
        n=$(($(date +%s) - t0))
        if [ "$n" -ge "$limit" ]; then
            if [ $tty = 1 ]; then printf '\r\033[K'; fi
            fail "$text: nothing after $n s"
        fi
        if [ $tty = 1 ] && [ "$n" != "$last" ] && [ "$n" -ge 1 ]; then
            printf '\r   %s... %d s' "$text" "$n"
        elif [ $tty = 0 ] && [ "$n" -ge $((last + 15)) ] && [ "$n" -gt 0 ]; then
            printf '   %s... %d s\n' "$text" "$n"
        else
            n=$last
        fi
        last=$n
        sleep 0.2
    done
}
has() { grep -qF -- "$2" "$1"; }
# log_lines FILE ERE: the lines of FILE that match, as the daemon logged them.
log_lines() { grep -E -- "$2" "$1" | cut -c1-110 | sed 's/^/     | /'; }

# ---- the build: the optimised flavour, only the programs the demo runs
demo_build() {
    echo "demo: checking the packages this needs (scripts/setup.sh)"
    "$src/scripts/setup.sh"
    echo "demo: building the daemons and the host stand-ins into $build (a minute the first time)"
    mkdir -p "$build"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build/demo-cmake.log" 2>&1 || {
        tail -n 30 "$build/demo-cmake.log" >&2
        echo "demo: cmake failed (log: $build/demo-cmake.log)" >&2
        exit 1
    }
    targets="smd smdctl gwimage tarnel ostrel opkg_tool gwtestapp"
    # The broker and the client are built here only when the system has no bus libraries.
    help=$(cmake --build "$build" --target help) || help=
    for t in ubusd ubus_cli; do
        case $help in *"... $t"*) targets="$targets $t" ;; esac
    done
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$build" -j"$(nproc)" --target $targets >"$build/demo-build.log" 2>&1 || {
        tail -n 30 "$build/demo-build.log" >&2
        echo "demo: the build failed (log: $build/demo-build.log)" >&2
        exit 1
    }
    bin=$GW_BIN
    UBUSD=$bin/ubusd UBUS=$bin/ubus
    [ -x "$UBUSD" ] || UBUSD=$(command -v ubusd) || UBUSD=
    [ -x "$UBUS" ] || UBUS=$(command -v ubus) || UBUS=
    if [ -z "$UBUSD" ] || [ -z "$UBUS" ]; then
        echo "demo: no bus broker (ubusd) and client (ubus) built or installed" >&2
        exit 1
    fi
}

# ---- the root and the clean-up
demo_mkroot() {
    ROOT=$(mktemp -d /tmp/gwdemo.XXXXXX)
    GATEWAY_ROOT=$ROOT
    export GATEWAY_ROOT
    GW_PIDS=""
    : >"$ROOT/demo.results"
    T0=$(date +%s)
}

# Processes of this demo's root still running: everything the demo started carries the root
# in its environment, except the apps, which the app daemon starts with a bare environment
# from a program file under the root.
leftovers() {
    for d in /proc/[0-9]*; do
        p=${d#/proc/}
        [ "$p" = $$ ] && continue
        exe=$(readlink "$d/exe" 2>/dev/null) || continue
        case $(sed 's/.*) //' "$d/stat" 2>/dev/null | cut -c1) in '' | Z | X) continue ;; esac
        case $exe in "$ROOT"/*) echo "$p"; continue ;; esac
        tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "GATEWAY_ROOT=$ROOT" && echo "$p"
    done
    return 0
}

describe() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | cut -c1-100; }

demo_cleanup() {
    rc=$?
    set +e
    trap - EXIT INT TERM
    [ -n "${ROOT:-}" ] || exit "$rc"
    demo_summary "$rc"
    for p in $GW_PIDS; do kill "$p" 2>/dev/null; done
    for p in $GW_PIDS; do wait "$p" 2>/dev/null; done
    # A crond restart the upgrade daemon began may still be under way (it waits up to 5 s
    # for crond to come up): let it finish, then stop crond.
    sh "$src/scripts/run-crond.sh" stop 2>/dev/null
    end=$(($(date +%s) + 6))
    while [ -n "$(leftovers)" ] && [ "$(date +%s)" -lt "$end" ]; do sleep 0.2; done
    sh "$src/scripts/run-crond.sh" stop 2>/dev/null
    sleep 0.2
    left=$(leftovers)
    if [ -n "$left" ]; then
        for p in $left; do echo "demo: still running after the end: $p $(describe "$p")" >&2; done
        for p in $left; do kill -KILL "$p" 2>/dev/null; done
        rc=1
    else
        echo "demo: every process the demo started has ended"
    fi
    if [ "$rc" = 0 ] && [ "${GW_KEEP:-0}" != 1 ]; then
        rm -rf "$ROOT"
        echo "demo: removed $ROOT (GW_KEEP=1 keeps it)"
    else
        echo "demo: files and logs kept under $ROOT"
    fi
    case $rc in
    0) echo "demo: PASSED" ;;
    130 | 143) echo "demo: interrupted (exit status $rc)" ;;
    *) echo "demo: FAILED (exit status $rc)" ;;
    esac
    exit "$rc"
}

# ---- the gateway's files
demo_gateway_files() {
    MODEL=DEMOGW$$
    WWW=$ROOT/www
    PORT=$(tn_free_port)
    TLS_PORT=$(tn_free_port)
    POLICY_URL=http://127.0.0.1:$PORT/ZDF/policy.conf
    mkdir -p "$ROOT/var/run/ubus" "$ROOT/tmp" "$ROOT/quarn/bin" "$ROOT/quarn/apps" "$WWW/ZDF"
    tn_gateway_files "$MODEL" "$POLICY_URL"
    # The firmware comes from an https server with a certificate of a CA made now; the
    # gateway trusts that CA alone.
    sh "$src/scripts/make-test-ca.sh" "$ROOT/tls"
    mkdir -p "$ROOT/etc/ssl/certs"
    cp "$ROOT/tls/ca.pem" "$ROOT/etc/ssl/certs/demo-ca.pem"
    # The gateway's user database, to which the app daemon adds a user for each app; the
    # broker knows a caller by its name in it (see demo_start_servers).
    cp /etc/passwd /etc/group /etc/nsswitch.conf /etc/ld.so.cache "$ROOT/etc/"
    # The apps run under users of their own and pass through the root, as through "/".
    chmod 0755 "$ROOT"
    cms_mdm_set autoUpgrade.caBundle /etc/ssl/certs/demo-ca.pem
    # The package tool of the app daemon and its configuration.
    APP_ARCH=demoarch
    cp "$bin/opkg" "$ROOT/quarn/bin/opkg"
    chmod 755 "$ROOT/quarn/bin/opkg"
    printf 'dest root /quarn/apps\ndest ram /tmp\nlists_dir ext /var/opkg-lists\narch %s 10\n' \
        "$APP_ARCH" >"$ROOT/quarn/bin/opkg.conf"
}

http_up() { wget -q -O /dev/null "$POLICY_URL"; }

demo_start_servers() {
    gw_spawn "$ROOT/smd.log" "$bin/smd"
    wait_until 20 "waiting for smd" test -S "$ROOT/var/smd.sock"
    BUS_SOCK=$ROOT/var/run/ubus/ubus.sock
    # The broker sees the root's /etc as its own, in a mount namespace of its own: there the
    # apps' users have names, as they have on a gateway.
    # shellcheck disable=SC2016 # expanded by the inner shell
    gw_spawn "$ROOT/ubusd.log" unshare -m --propagation private \
        sh -c 'mount --bind "$0/etc" /etc && exec "$@"' "$ROOT" "$UBUSD"
    wait_until 20 "waiting for the bus broker" bus_up
    : >"$WWW/ZDF/policy.conf"
    gw_spawn "$ROOT/httpd.log" busybox httpd -f -vv -p "127.0.0.1:$PORT" -h "$WWW"
    wait_until 10 "waiting for httpd" http_up
    # The https firmware server answers each GET with a file of $ROOT/tlswww that holds the
    # whole response, head and body.
    tn_spawn_tls_server "$TLS_PORT"
    wait_until 10 "waiting for the https server" has "$ROOT/tls.log" "ACCEPT"
}

demo_make_image() {
    head -c 300000 /dev/urandom >"$ROOT/payload"
    "$bin/gwimage" "$ROOT/payload" 1235 "$WWW/fw.img" >/dev/null || fail "gwimage failed"
    check "gwimage built firmware 1235: $("$bin/gwimage" --check "$WWW/fw.img")" \
        "$bin/gwimage" --check "$WWW/fw.img"
    { printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$(wc -c <"$WWW/fw.img" | tr -d ' ')"
        cat "$WWW/fw.img"; } >"$ROOT/tlswww/fw.img"
}

# The sample app: a program that publishes a bus object of its own name, answering "postmsg"
# with the message it got. It reads what to do from the file "mode" next to it, which the
# package brings.
demo_make_app_package() {
    APP=demoapp$$
    w=$ROOT/pkgwork
    mkdir -p "$w/control" "$w/data/$APP/files" "$w/outer"
    cat >"$w/control/control" <<EOF
Package: $APP
Version: 1.0.0
Architecture: $APP_ARCH
Maintainer: Demo Apps
Description: sample app answering messages on its own bus object
EOF
    cp "$bin/gwtestapp" "$w/data/$APP/files/$APP"
    chmod 755 "$w/data/$APP/files/$APP"
    echo "obj $BUS_SOCK $APP" >"$w/data/$APP/files/mode"
    echo 2.0 >"$w/outer/debian-binary"
    tar -czf "$w/outer/control.tar.gz" -C "$w/control" --owner=0 --group=0 .
    tar -czf "$w/outer/data.tar.gz" -C "$w/data" --owner=0 --group=0 .
    tar -czf "$WWW/app.ipk" -C "$w/outer" --owner=0 --group=0 \
        ./debian-binary ./control.tar.gz ./data.tar.gz
    rm -rf "$w"
}

# The policy for this model: firmware 1235, rebooting as REBOOT says.
demo_write_policy() {
    printf '%s\n' "[$MODEL]" BOARDID=BRD-7 VERCHECK=Y FWINVER=1235 FWCSVER=CS-1.2.35 \
        "FWURL=https://127.0.0.1:$TLS_PORT/fw.img" "$@" >"$WWW/ZDF/policy.conf"
}

# start_tarnel ARGS...: the upgrade daemon; waits until it has read its configuration.
start_tarnel() {
    TLOG=$ROOT/tarnel.log
    gw_spawn "$TLOG" "$bin/tarnel" "$@"
    wait_until 30 "waiting for tarnel to read its configuration" has "$TLOG" "policy file url:"
    ok "tarnel attached to smd and read the policy address $(sed -n 's/.*policy file url: *//p' "$TLOG" | head -n 1)"
}

demo_start_ostrel() {
    OLOG=$ROOT/ostrel.log
    "$bin/ostrel" >"$ROOT/ostrel.out" 2>"$OLOG" </dev/null &
    OSTREL_PID=$!
    GW_PIDS="$GW_PIDS $OSTREL_PID"
    wait_until 20 "waiting for ostrel's bus object" "$UBUS" list quarnd.ostrel
    ok "ostrel published quarnd.ostrel"
}

# What both upgrade paths end with: the image on the flash and the marker file.
up_verify_flash() {
    check "tarnel fetched the image over TLS: $(grep -cF "FILE:fw.img" "$ROOT/tls.log") request(s) for /fw.img" \
        has "$ROOT/tls.log" "FILE:fw.img"
    check "the server's certificate was verified against the demo CA" \
        has "$TLOG" "server certificate verified for 127.0.0.1"
    log_lines "$TLOG" "server certificate verified"
    log_lines "$TLOG" "save flash image|flash written|image written"
    check "flash file $ROOT/data/flash.img holds the served image, byte for byte" \
        cmp -s "$ROOT/data/flash.img" "$WWW/fw.img"
    wait_until 10 "waiting for the marker file" grep -qx 1 "$ROOT/data/remote_upgrade_flag"
    ok "marker file data/remote_upgrade_flag says 1"
}

# ---- the end
# headline TEXT: a line of the summary.
headline() { printf '%s\n' "$*" >>"$ROOT/demo.headlines"; }

demo_summary() {
    step "summary ($(($(date +%s) - T0)) s)"
    [ -f "$ROOT/demo.headlines" ] && sed 's/^/   /' "$ROOT/demo.headlines"
    passed=$(grep -c '^ok' "$ROOT/demo.results")
    if grep -q '^FAILED' "$ROOT/demo.results"; then
        say "$passed checks passed, then:"
        grep '^FAILED' "$ROOT/demo.results" | sed 's/^/   /'
    elif [ "$1" != 0 ]; then
        say "$passed checks passed, then the demo ended early (exit status $1)"
    else
        say "all $passed checks passed"
    fi
    say "logs: $ROOT/{smd,ubusd,httpd,tls,tarnel,ostrel}.log, $ROOT/var/log/crond.log"
}
