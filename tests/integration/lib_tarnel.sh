# Helpers for the upgrade daemon's message and end-to-end tests (sourced after lib.sh and
# lib_cms.sh). Every test gets its own root, its own HTTP server port and its own crond.
#   tn_setup                 fresh root with the gateway files the daemon reads (model TN_MODEL,
#                            board BRD-7, running version 1234) and the crond runner
#   tn_gateway_files MODEL URL  those files under $GATEWAY_ROOT for MODEL, the policy at URL
#   tn_spawn_tls_server PORT openssl s_server -HTTP on 127.0.0.1:PORT with the certificate in
#                            $GATEWAY_ROOT/tls, answering each GET with the file of
#                            $GATEWAY_ROOT/tlswww that holds the whole response (log: tls.log)
#   tn_start_httpd           busybox httpd on a free 127.0.0.1 port serving $TN_WWW;
#                            sets TN_PORT and TN_POLICY_URL (log: $GATEWAY_ROOT/httpd.log)
#   tn_free_port             prints a TCP port of 127.0.0.1 that nobody listens on
#   tn_policy [KEY=VALUE...] writes the policy for TN_MODEL: an offer of version 1235 with the
#                            image $TN_WWW/fw.img, the lines given added at the end
#   tn_image                 builds $TN_WWW/fw.img (version 1235)
#   tn_serve_offer [KEY=VALUE...]  the policy of tn_policy and the image of tn_image, served
#                            by tn_start_httpd
#   tn_start [ARGS]          starts smd and tarnel, waits until the configuration is loaded
#   tn_count FILE TEXT       prints the number of lines of FILE that hold TEXT
#   tn_minute_after SECONDS  prints the epoch of the first minute boundary at least SECONDS ahead
#   tn_start_debug STARTED   starts smd and tarnel on the debug timetable and waits for its plan;
#                            the crontab minute's epoch in TN_MINUTE
#   tn_until EPOCH           prints the seconds left until EPOCH (at least 1), for a wait's limit
#   tn_debug_root            fresh root whose data model logs at Debug and nothing more, for
#                            the start-up tests; TN_LOG names the daemon's log

tn_setup() {
    gw_mkroot
    trap tn_cleanup EXIT INT TERM
    TN_WWW=$GATEWAY_ROOT/www
    TN_LOG=$GATEWAY_ROOT/tarnel.log
    TN_MODEL=TNGW$$
    mkdir -p "$TN_WWW/ZDF"
    TN_PORT=$(tn_free_port)
    tn_gateway_files "$TN_MODEL" "http://127.0.0.1:$TN_PORT/ZDF/policy.conf"
}

# The gateway files of the upgrade daemon: the policy script, board, running version 1234,
# the data model, and crond restarted through scripts/run-crond.sh.
tn_gateway_files() {
    mkdir -p "$GATEWAY_ROOT/var/spool/cron/crontabs" "$GATEWAY_ROOT/etc" "$GATEWAY_ROOT/data" \
        "$GATEWAY_ROOT/proc/nvram"
    cp "$GW_SRC/scripts/dl_policy.sh" "$GATEWAY_ROOT/etc/dl_policy.sh"
    chmod 755 "$GATEWAY_ROOT/etc/dl_policy.sh"
    printf 'BRD-7' >"$GATEWAY_ROOT/proc/nvram/boardid"
    printf '1234\n' >"$GATEWAY_ROOT/etc/svn_info"
    cms_mdm_set log.level Debug
    cms_mdm_set autoUpgrade.logLevel Debug
    cms_mdm_set deviceInfo.modelName "$1"
    cms_mdm_set device.baseMac 00:11:22:33:44:55
    cms_mdm_set time.status Synchronized
    cms_mdm_set autoUpgrade.autoEnable 1
    cms_mdm_set autoUpgrade.forceUpEnable 1
    cms_mdm_set autoUpgrade.dlPolicyHour 2
    cms_mdm_set autoUpgrade.dlPolicyDuration 120
    cms_mdm_set system.crondRestart "sh '$GW_SRC/scripts/run-crond.sh'"
    tn_set_policy_url "$2"
}

tn_spawn_tls_server() {
    mkdir -p "$GATEWAY_ROOT/tlswww"
    gw_spawn "$GATEWAY_ROOT/tls.log" sh -c 'cd "$1/tlswww" && exec openssl s_server -HTTP \
        -accept "127.0.0.1:$2" -cert "$1/tls/server.pem" -key "$1/tls/server.key"' - \
        "$GATEWAY_ROOT" "$1"
}

# The configured and the platform's default address, so that either start-up mode uses it.
tn_set_policy_url() {
    # shellcheck disable=SC2034 # read by the tests that source this file
    TN_POLICY_URL=$1
    cms_mdm_set autoUpgrade.policyUrl "$1"
    cms_mdm_set device.defaultPolicyUrl "$1"
}

tn_cleanup() {
    rc=$?
    # Clean up whatever fails on the way (lib.sh runs with set -e).
    set +e
    # The daemon first, so that it cannot restart crond after crond was stopped.
    for p in $GW_PIDS; do kill "$p" 2>/dev/null; done
    for p in $GW_PIDS; do wait "$p" 2>/dev/null; done
    GATEWAY_ROOT=$GATEWAY_ROOT sh "$GW_SRC/scripts/run-crond.sh" stop 2>/dev/null || true
    if [ "$rc" != 0 ] && [ -n "${GATEWAY_ROOT:-}" ]; then
        for f in "$GATEWAY_ROOT/var/log/crond.log" "$GATEWAY_ROOT/var/wget.log" \
            "$GATEWAY_ROOT/var/spool/cron/crontabs/dl_policy"; do
            [ -f "$f" ] && { echo "== $f"; grep -v "^[01]*$" "$f" | tail -n 20; }
        done
    fi
    (exit "$rc")
    gw_cleanup
}

tn_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Another test may take the free port first: then the server moves to a new one, and the
# policy and the address follow it.
tn_start_httpd() {
    for _ in 1 2 3; do
        gw_spawn "$GATEWAY_ROOT/httpd.log" busybox httpd -f -vv -p "127.0.0.1:$TN_PORT" -h "$TN_WWW"
        pid=$!
        if wait_for 10 tn_httpd_up "$pid"; then
            kill -0 "$pid" 2>/dev/null && return 0
        fi
        old=$TN_PORT
        TN_PORT=$(tn_free_port)
        sed -i "s|127.0.0.1:$old/|127.0.0.1:$TN_PORT/|" "$TN_WWW/ZDF/policy.conf"
        tn_set_policy_url "http://127.0.0.1:$TN_PORT/ZDF/policy.conf"
    done
    fail "httpd did not start"
}

# Succeeds when the server answers, and also when it has died (the caller tells them apart).
tn_httpd_up() {
    kill -0 "$1" 2>/dev/null || return 0
    wget -q -O /dev/null "http://127.0.0.1:$TN_PORT/ZDF/policy.conf"
}

tn_image() {
    head -c 300000 /dev/urandom >"$GATEWAY_ROOT/payload"
    "$GW_BIN/gwimage" "$GATEWAY_ROOT/payload" 1235 "$TN_WWW/fw.img" >/dev/null ||
        fail "gwimage failed"
}

tn_policy() {
    {
        printf '[%s]\n' "$TN_MODEL"
        printf '%s\n' BOARDID=BRD-7 VERCHECK=Y FWINVER=1235 FWCSVER=CS-1.2.35 \
            "FWURL=http://127.0.0.1:$TN_PORT/fw.img"
        for line in "$@"; do printf '%s\n' "$line"; done
    } >"$TN_WWW/ZDF/policy.conf"
}

tn_start() {
    cms_start_smd
    cms_start_tarnel "$@"
    wait_log 30 "$TN_LOG" "policy file url:" || fail "tarnel did not load its configuration"
}

tn_serve_offer() {
    tn_policy "$@"
    tn_image
    tn_start_httpd
}

tn_count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

tn_minute_after() {
    t=$(( $(date +%s) + $1 ))
    echo $(( (t + 59) / 60 * 60 ))
}

# tn_dump: asks the daemon for its diagnostic dump and waits for it. The loop serves the request
# when its wait returns; a signal that lands while it drains messages (500 ms after the last
# one) is only served at the next wake-up, so the request is sent once the drain is over.
tn_dump() {
    before=$(tn_count "$TN_LOG" "Tarnel Debug")
    sleep 1
    kill -USR1 "$TARNEL_PID"
    wait_for 10 sh -c "[ \$(grep -cF 'Tarnel Debug' '$TN_LOG') -gt $before ]" || fail "no dump"
    sleep 0.3
}

# tn_debug_minute STARTED: the epoch of the crontab minute for a debug-timetable test whose
# daemon starts at STARTED: the first minute boundary at least 15 s ahead (start-up and the
# clock-state event that builds the plan come first), but not next to the moment 60 s after
# start-up when the daemon rebuilds its plan and restarts crond, which would miss the minute.
tn_debug_minute() {
    m=$(tn_minute_after 15)
    ahead=$((m - $1))
    if [ "$ahead" -ge 50 ] && [ "$ahead" -le 75 ]; then m=$((m + 60)); fi
    echo "$m"
}

# tn_start_debug STARTED: the debug timetable for a daemon that starts at STARTED, with the
# crontab minute of tn_debug_minute and the debug time five minutes after it. The clock-state
# event builds the plan at once instead of 60 s after start-up; the plan is there when the
# crontab time (second 20 of the minute) is logged and crond runs in time for that minute.
tn_start_debug() {
    TN_MINUTE=$(tn_debug_minute "$1")
    tn_debug_at=$((TN_MINUTE + 300))
    # The day too is the debug moment's: started shortly before midnight, it is tomorrow.
    tn_start -t "$(date -d "@$tn_debug_at" +%-d)" -h "$(date -d "@$tn_debug_at" +%-H)" \
        -f "$(date -d "@$tn_debug_at" +%-M)"
    "$GW_BIN/smdctl" time-state 2 >/dev/null || true
    wait_log 10 "$TN_LOG" "download policy at $(date -d "@$TN_MINUTE" +%H:%M):20" ||
        fail "no debug plan for $(date -d "@$TN_MINUTE" +%H:%M):20"
    wait_for 10 test -s "$GATEWAY_ROOT/var/run/crond.pid" || fail "crond not started"
    tn_before "$TN_MINUTE" "crond started"
}

tn_until() { echo $(( $1 - $(date +%s) > 0 ? $1 - $(date +%s) : 1 )); }

tn_debug_root() {
    gw_mkroot
    TN_LOG=$GATEWAY_ROOT/tarnel.log
    cms_mdm_set log.level Debug
    cms_mdm_set autoUpgrade.logLevel Debug
}

# tn_before EPOCH WHAT: fails unless EPOCH is still at least 2 s ahead.
tn_before() {
    [ "$(date +%s)" -le $(($1 - 2)) ] || fail "too slow: $2 after the crontab minute began"
}

# tn_dead_server: the policy address points at a port that refuses connections. The port is
# kept bound (not listening) for the whole test, so no other test can start a server on it.
tn_dead_server() {
    gw_spawn "$GATEWAY_ROOT/deadport" python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(3600)'
    wait_for 10 test -s "$GATEWAY_ROOT/deadport" || fail "no port held"
    TN_PORT=$(cat "$GATEWAY_ROOT/deadport")
    tn_set_policy_url "http://127.0.0.1:$TN_PORT/ZDF/policy.conf"
}
