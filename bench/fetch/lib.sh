# What the plain and the TLS rounds of the fetch benchmark share (sourced by run.sh, which sets
# bin, the programs, and work, the tmpfs directory with the image in www/ and the root in root/).
#   fb_cleanup                      trap handler: ends every server started, removes $work
#   fb_serve_on_free_port FIRST LAST PAUSE START
#                                   runs `START PORT` in the background for each port from FIRST
#                                   to LAST until the server still runs PAUSE seconds later (a
#                                   server gives up at once when its port is taken); the port in
#                                   FB_PORT, status 1 when none was free. START execs the server,
#                                   so that the pid fb_cleanup ends is the server's.
#   fb_fetch_round LABEL URL RESULTS  one fetch by the daemon's fetch (the image flashed into the
#                                   root), its figures appended to RESULTS as a "tarnel" line
#   fb_curl_round LABEL URL RESULTS [CURL OPTION...]
#                                   one `curl -o` of URL into $work/curl.bin, a "curl" line
#   fb_record TOOL OUT RESULTS      appends "TOOL figures..." (fetch_bench measure's output
#                                   joined onto one line) to RESULTS
#   FB_AWK                          awk functions for the figures: val(key) reads key=value of
#                                   the current line, median(a, n)

# shellcheck disable=SC2154 # bin and work come from run.sh
FB_PIDS=""

fb_cleanup() {
    fb_rc=$?
    # A wait for a killed server fails: the rest must run all the same.
    set +e
    for fb_pid in $FB_PIDS; do kill "$fb_pid" 2>/dev/null; done
    for fb_pid in $FB_PIDS; do wait "$fb_pid" 2>/dev/null; done
    rm -rf "$work"
    exit "$fb_rc"
}

fb_serve_on_free_port() {
    FB_PORT=""
    fb_kept=$FB_PIDS
    for fb_port in $(seq "$1" "$2"); do
        "$4" "$fb_port" &
        fb_pid=$!
        FB_PIDS="$fb_kept $fb_pid"
        sleep "$3"
        # shellcheck disable=SC2034 # read by run.sh and tls.sh
        kill -0 "$fb_pid" 2>/dev/null && { FB_PORT=$fb_port; return 0; }
        FB_PIDS=$fb_kept
    done
    return 1
}

fb_record() {
    # shellcheck disable=SC2086,SC2116 # the unquoted echo joins the figures onto one line
    echo "$1 $(echo $2)" >>"$3"
}

fb_fetch_round() {
    rm -f "$work/root/data/flash.img"
    out=$(GATEWAY_ROOT=$work/root "$bin/fetch_bench" measure "$bin/fetch_bench" fetch "$2")
    cmp -s "$work/root/data/flash.img" "$work/www/image.bin" ||
        { echo "$1: flash does not hold the image: $out" >&2; exit 1; }
    fb_record tarnel "$out" "$3"
}

fb_curl_round() {
    fb_label=$1 fb_url=$2 fb_results=$3
    shift 3
    rm -f "$work/curl.bin"
    out=$("$bin/fetch_bench" measure curl -s "$@" -o "$work/curl.bin" \
        -w 'start=%{time_starttransfer} total=%{time_total} size=%{size_download}\n' "$fb_url")
    cmp -s "$work/curl.bin" "$work/www/image.bin" || { echo "$fb_label: curl failed" >&2; exit 1; }
    fb_record curl "$out" "$fb_results"
}

# shellcheck disable=SC2034 # read by run.sh and tls.sh
FB_AWK='
function val(key,   i, kv) {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) return kv[2] }
    return ""
}
function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
'
