# The decisions of the daemon on what the field sends it, through the real daemon, a real HTTP
# server and the web page's messages. Each row serves a policy, asks for a version check and
# then for a manual upgrade:
#  - an offer that the check turned down (older, the same, a MAC outside the range, a range
#    with swapped ends, a MAC not in the list, a long line whose tail would read as
#    VERCHECK=N) is never flashed by hand; the refusal names the check's reason;
#  - a policy as a Windows editor saves it (byte-order mark, CR-LF, a blank after the header),
#    a board identifier with its line end, a lower-case MAC range and a key name inside the
#    image's address is the plain policy: the image is flashed, once;
#  - the web page's auto-upgrade flag is stored the moment it is set.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
flash=$GATEWAY_ROOT/data/flash.img

tn_serve_offer
tn_start

# check_ver TEXT: a version check whose decision logs TEXT (once more than before).
check_ver() {
    n=$(tn_count "$log" "$1")
    "$GW_BIN/smdctl" check-ver >/dev/null || fail "check-ver not answered"
    wait_for 40 sh -c "[ \$(grep -cF -- '$1' '$log') -gt $n ]" || fail "check did not log: $1"
}

# refused ROW REASON: the manual upgrade after the check is refused for REASON, nothing fetched.
refused() {
    n=$(tn_count "$log" "manual upgrade refused, last version check: $2")
    "$GW_BIN/smdctl" -w 300 upgrade >/dev/null || true
    wait_for 10 sh -c "[ \$(grep -cF -- 'manual upgrade refused, last version check: $2' '$log') -gt $n ]" ||
        fail "$1: upgrade not refused for \"$2\""
    [ -e "$flash" ] && fail "$1: flashed"
    grep -qF "url:/fw.img" "$GATEWAY_ROOT/httpd.log" && fail "$1: the image was fetched"
    return 0
}

# row NAME VERSION REASON [LINE...]: the offer of VERSION with LINEs added, turned down for
# REASON by the check and so by the manual upgrade.
row() {
    name=$1 version=$2 reason=$3
    shift 3
    tn_policy "FWINVER=$version" REBOOT=SL "$@"
    check_ver "$reason"
    refused "$name" "$reason"
}

same="same/lower/unknown version, no need upgrade"
# An address of 8 x 499 bytes whose tail is a key line of its own to a reader that cuts lines.
prefix="FWURL=http://127.0.0.1:$TN_PORT/"
pad=$(head -c $((8 * 499 - ${#prefix})) /dev/zero | tr '\0' a)
row older 1233 "$same"
row same 1234 "$same"
row mac_outside_range 1235 "can not match mac segment in policy file, no need upgrade" \
    MACSEGCHECK=Y MACSEGSTART=00:11:22:33:45:00 MACSEGEND=00:11:22:33:45:FF
row mac_range_swapped 1235 "can not match mac segment in policy file, no need upgrade" \
    MACSEGCHECK=Y MACSEGSTART=00:11:22:33:44:FF MACSEGEND=00:11:22:33:44:00
grep -qF "mac segment start 00:11:22:33:44:FF is above its end 00:11:22:33:44:00" "$log" ||
    fail "swapped range not logged"
row mac_not_in_list 1235 "can not found base mac in policy file, no need upgrade" \
    MACCHECK=Y MACCOUNT=1 00:11:22:33:44:56
row long_line_tail 1200 "$same" "$prefix${pad}VERCHECK=N"
grep -qF "longer than 499 characters, ignored" "$log" || fail "the long line was not logged"

# A policy saved on Windows, a board identifier read with its line end, a lower-case range,
# and FWINVER inside the image's address.
mkdir -p "$TN_WWW/FWINVER"
cp "$TN_WWW/fw.img" "$TN_WWW/FWINVER/fw.img"
printf '\357\273\277[%s] \r\nBOARDID=BRD-7\r\nVERCHECK=Y\r\nFWINVER=1235\r\nFWCSVER=CS-1.2.35\r\nFWURL=http://127.0.0.1:%s/FWINVER/fw.img\r\nMACSEGCHECK=Y\r\nMACSEGSTART=00:11:22:33:44:00\r\nMACSEGEND=00:11:22:33:44:ff\r\nREBOOT=SL\r\n' \
    "$TN_MODEL" "$TN_PORT" >"$TN_WWW/ZDF/policy.conf"
printf 'BRD-7\n' >"$GATEWAY_ROOT/proc/nvram/boardid"
check_ver "new version found, need upgrade"
offered=$(grep -F "fwINVersion=" "$log" | tail -n 1)
case $offered in *"fwINVersion=1235") ;; *) fail "offered version read as: $offered" ;; esac
"$GW_BIN/smdctl" -w 300 upgrade >/dev/null || true
wait_log 60 "$log" "image written" || fail "the plain offer was not flashed"
cmp -s "$flash" "$TN_WWW/fw.img" || fail "flash differs from the image"
# The same offer again while the reboot is due: nothing more is fetched.
"$GW_BIN/smdctl" -w 300 upgrade >/dev/null || true
wait_log 10 "$log" "now is upgrading, exit" || fail "a second manual upgrade was not refused"
[ "$(grep -cF "url:/FWINVER/fw.img" "$GATEWAY_ROOT/httpd.log")" = 1 ] || fail "image fetched twice"

# The web page's flag: stored before the reply.
for v in 0 1 0; do
    "$GW_BIN/smdctl" web-auto "$v" >/dev/null || fail "web-auto $v not answered"
    grep -qx "autoUpgrade.webAutoEnable=$v" "$GATEWAY_ROOT/data/mdm.conf" ||
        fail "web-auto $v not stored: $(grep webAutoEnable "$GATEWAY_ROOT/data/mdm.conf")"
done
echo "PASS test_tarnel_field_decisions"
