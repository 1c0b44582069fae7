# End to end over TLS: the policy names an https image address. With the data model's CA
# bundle naming the server's authority, the manual upgrade fetches the image over TLS and
# writes it to flash; with a bundle of another authority the same server is refused, nothing
# is flashed and no marker is set. The server is openssl s_server with a CA made here.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup


tn_image
sh "$GW_SRC/scripts/make-test-ca.sh" "$GATEWAY_ROOT/tls"
sh "$GW_SRC/scripts/make-test-ca.sh" "$GATEWAY_ROOT/other"
mkdir -p "$GATEWAY_ROOT/tlswww" "$GATEWAY_ROOT/etc/ssl/certs"
{ printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$(wc -c <"$TN_WWW/fw.img" | tr -d ' ')"
    cat "$TN_WWW/fw.img"; } >"$GATEWAY_ROOT/tlswww/fw.img"

# s_server answers a GET with the file of its directory that holds the whole response.
tls_up() { grep -q ACCEPT "$GATEWAY_ROOT/tls.log" 2>/dev/null || ! kill -0 "$1" 2>/dev/null; }
for _ in 1 2 3; do
    tls_port=$(tn_free_port)
    tn_spawn_tls_server "$tls_port"
    tls_pid=$!
    wait_for 10 tls_up "$tls_pid" && kill -0 "$tls_pid" 2>/dev/null && break
    tls_pid=""
done
[ -n "$tls_pid" ] || fail "the TLS server did not start"
{
    printf '[%s]\n' "$TN_MODEL"
    printf '%s\n' BOARDID=BRD-7 VERCHECK=Y FWINVER=1235 FWCSVER=CS-1.2.35 \
        "FWURL=https://127.0.0.1:$tls_port/fw.img" REBOOT=SL RBHOUR=4
} >"$TN_WWW/ZDF/policy.conf"
tn_start_httpd
cms_mdm_set autoUpgrade.caBundle /etc/ssl/certs/gateway-ca.pem

# upgrade_with BUNDLE_DIR: tarnel started afresh with that bundle (under the one smd of the
# test: a second smd would take over the socket while the first still serves); a check, then
# the upgrade.
cms_start_smd
upgrade_with() {
    rm -f "$GATEWAY_ROOT/etc/ssl/certs/gateway-ca.pem"
    if [ "$1" = fifo ]; then
        mkfifo "$GATEWAY_ROOT/etc/ssl/certs/gateway-ca.pem"
    else
        cp "$GATEWAY_ROOT/$1/ca.pem" "$GATEWAY_ROOT/etc/ssl/certs/gateway-ca.pem"
    fi
    cms_start_tarnel
    wait_log 30 "$TN_LOG" "policy file url:" || fail "tarnel did not load its configuration"
    out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
    wait_log 60 "$TN_LOG" "new version found, need upgrade" || fail "the check found no new version"
    "$GW_BIN/smdctl" -w 500 upgrade >/dev/null || true
}

# A bundle that is a FIFO: refused at once, before the server is reached, never waited on.
upgrade_with fifo
wait_log 20 "$TN_LOG" "gateway-ca.pem is not a regular file, https refused" ||
    fail "the FIFO bundle was not refused"
wait_log 10 "$TN_LOG" "connect to remote server fail" || fail "no connection failure logged"
# s_server writes ACCEPT when it listens and again after every connection it served.
[ "$(grep -c ACCEPT "$GATEWAY_ROOT/tls.log")" = 1 ] ||
    fail "the server was reached with an unusable bundle"
[ -e "$GATEWAY_ROOT/data/flash.img" ] && fail "something was flashed"
kill "$TARNEL_PID"
cms_wait_exit "$TARNEL_PID" 10 || fail "tarnel did not stop"

# Another authority's bundle: refused during the handshake, nothing written.
upgrade_with other
wait_log 60 "$TN_LOG" "server certificate refused,error[" || fail "the server was not refused"
wait_log 10 "$TN_LOG" "connect to remote server fail" || fail "no connection failure logged"
grep -qF "image written" "$TN_LOG" && fail "an image was written"
[ -e "$GATEWAY_ROOT/data/flash.img" ] && fail "something was flashed"
[ -e "$GATEWAY_ROOT/data/remote_upgrade_flag" ] && fail "marker set after a refused server"
grep -qF "FILE:fw.img" "$GATEWAY_ROOT/tls.log" && fail "the image was served to an unverified client"
kill "$TARNEL_PID"
cms_wait_exit "$TARNEL_PID" 10 || fail "tarnel did not stop"

# The server's own authority: fetched over TLS and flashed byte for byte.
upgrade_with tls
wait_log 60 "$TN_LOG" "image written" || fail "image not written"
grep -qF "server certificate verified for 127.0.0.1" "$TN_LOG" || fail "no verified TLS connection"
grep -qF "FILE:fw.img" "$GATEWAY_ROOT/tls.log" || fail "the TLS server saw no image request"
cmp -s "$GATEWAY_ROOT/data/flash.img" "$TN_WWW/fw.img" || fail "flash differs from the image"
wait_for 10 grep -qx 1 "$GATEWAY_ROOT/data/remote_upgrade_flag" || fail "marker file"

# The crontab's script verifies an https policy address against the daemon's bundle, which the
# daemon leaves with its crontab entry: the server of that authority is taken. Without the
# file the default bundle (none in this root) refuses it, and so does a file naming no
# absolute path.
{ printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$(wc -c <"$TN_WWW/ZDF/policy.conf" | tr -d ' ')"
    cat "$TN_WWW/ZDF/policy.conf"; } >"$GATEWAY_ROOT/tlswww/policy.conf"
ca_file=$GATEWAY_ROOT/var/dl_policy.ca
"$GW_BIN/smdctl" time-state 2 >/dev/null || true
wait_for 10 test -s "$GATEWAY_ROOT/var/spool/cron/crontabs/dl_policy" || fail "no crontab entry"
[ "$(cat "$ca_file")" = /etc/ssl/certs/gateway-ca.pem ] || fail "CA bundle for the script: $(cat "$ca_file")"
policy=$GATEWAY_ROOT/var/policy.conf
script_fetch() {
    rm -f "$policy"
    sh "$GATEWAY_ROOT/etc/dl_policy.sh" -d 0 -a "https://127.0.0.1:$tls_port/policy.conf" 2>>"$GATEWAY_ROOT/script.err"
}
script_fetch || fail "the script refused the daemon's authority: $(cat "$GATEWAY_ROOT/script.err")"
cmp -s "$policy" "$TN_WWW/ZDF/policy.conf" || fail "the script's policy differs"
rm "$ca_file"
script_fetch && fail "the script took the server without the daemon's bundle"
echo etc/ssl/certs/gateway-ca.pem >"$ca_file"
script_fetch && fail "the script took a bundle path that is not absolute"
[ ! -e "$policy" ] || fail "a refused fetch left a policy"
echo "PASS test_tarnel_https_upgrade"
