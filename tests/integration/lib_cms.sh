# Helpers for tests that run the management daemon stand-in (sourced after lib.sh).
#   cms_mdm_set KEY VALUE    sets one key of the data-model file (created when missing)
#   cms_start_smd [ARGS]     starts smd (log: $GATEWAY_ROOT/smd.log) and waits for its socket;
#                            pid in CMS_SMD_PID
#   cms_start_tarnel [ARGS]  starts tarnel (log: $GATEWAY_ROOT/tarnel.log); pid in TARNEL_PID
#   cms_wait_exit PID SECS   waits for PID to end; its status in CMS_STATUS (1 on time-out)

cms_mdm_set() {
    f="$GATEWAY_ROOT/data/mdm.conf"
    mkdir -p "$GATEWAY_ROOT/data"
    touch "$f"
    grep -v "^$1=" "$f" >"$f.new" || true
    printf '%s=%s\n' "$1" "$2" >>"$f.new"
    mv "$f.new" "$f"
}

cms_start_smd() {
    gw_spawn "$GATEWAY_ROOT/smd.log" "$GW_BIN/smd" "$@"
    # shellcheck disable=SC2034 # read by the tests that source this file
    CMS_SMD_PID=$!
    wait_for 20 test -S "$GATEWAY_ROOT/var/smd.sock" || fail "smd did not start"
}

cms_start_tarnel() {
    gw_spawn "$GATEWAY_ROOT/tarnel.log" "$GW_BIN/tarnel" "$@"
    # shellcheck disable=SC2034 # read by the tests that source this file
    TARNEL_PID=$!
}

cms_wait_exit() {
    end=$(( $(date +%s) + $2 ))
    while kill -0 "$1" 2>/dev/null; do
        if [ "$(date +%s)" -ge "$end" ]; then CMS_STATUS=1; return 1; fi
        sleep 0.1
    done
    CMS_STATUS=0
    # shellcheck disable=SC2034 # read by the tests that source this file
    wait "$1" || CMS_STATUS=$?
}
