# Common helpers for integration tests (sourced). Each test makes its own GATEWAY_ROOT.
set -eu
: "${GW_BIN:?GW_BIN must name the bin directory of the build}"

gw_mkroot() {
    GATEWAY_ROOT=$(mktemp -d /tmp/gwtest.XXXXXX)
    export GATEWAY_ROOT
    GW_PIDS=""
    trap gw_cleanup EXIT INT TERM
}

# gw_spawn LOGFILE CMD...: starts CMD in the background, remembers its pid in $!.
gw_spawn() {
    gw_spawn_out=$1; shift
    "$@" >"$gw_spawn_out" 2>&1 &
    GW_PIDS="$GW_PIDS $!"
}

gw_cleanup() {
    rc=$?
    for p in $GW_PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $GW_PIDS; do wait "$p" 2>/dev/null || true; done
    if [ "$rc" != 0 ] && [ -n "${GATEWAY_ROOT:-}" ]; then
        echo "--- test failed; logs under $GATEWAY_ROOT:"
        for f in "$GATEWAY_ROOT"/*.log; do [ -f "$f" ] && { echo "== $f"; tail -n 40 "$f"; }; done
    fi
    [ -n "${GATEWAY_ROOT:-}" ] && [ "${GW_KEEP:-0}" = 0 ] && rm -rf "$GATEWAY_ROOT"
    exit $rc
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for SECONDS CMD...: polls CMD every 0.1 s until it succeeds or the deadline passes.
wait_for() {
    limit=$1; shift
    end=$(( $(date +%s) + limit ))
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.1
    done
}

# wait_log SECONDS FILE TEXT: waits until FILE contains TEXT (fixed string).
wait_log() { wait_for "$1" grep -qF -- "$3" "$2"; }
