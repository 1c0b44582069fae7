# The policy download stops at 1 MiB, in dl_policy.sh and in the daemon's own wget: a larger
# file never becomes /var/policy.conf, not even in part, and leaves no temporary file.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
max=1048576
var=$GATEWAY_ROOT/var

cms_mdm_set autoUpgrade.autoEnable 0
tn_image
# A policy for this device padded with sections of other models to exactly SIZE bytes.
padded_policy() {
    tn_policy REBOOT=SL
    f=$TN_WWW/ZDF/policy.conf
    while [ "$(wc -c <"$f")" -lt "$1" ]; do
        i=0
        while [ $i -lt 500 ]; do printf '[OTHER%05d]\nBOARDID=X\n' $i; i=$((i + 1)); done >>"$f"
    done
    truncate -s "$1" "$f"
}
tn_policy REBOOT=SL
tn_start_httpd

no_temps() {
    for f in "$var"/policy.conf.*; do
        [ ! -e "$f" ] || fail "temporary file left: $(ls "$var")"
    done
}

# dl_policy.sh: at the limit the file is taken whole, one byte more and far more are refused,
# with the machine's wget and with busybox's, which a gateway has.
bbwget=$GATEWAY_ROOT/bbwget
mkdir -p "$bbwget"
ln -s "$(command -v busybox)" "$bbwget/wget"
for size in $max $((max + 1)) $((64 * max)); do
    if [ "$size" = $((64 * max)) ]; then
        truncate -s "$size" "$TN_WWW/ZDF/policy.conf"
    else
        padded_policy "$size"
    fi
    for path in "$PATH" "$bbwget:$PATH"; do
        rm -f "$var/policy.conf"
        if PATH=$path sh "$GATEWAY_ROOT/etc/dl_policy.sh" -d 0 -a "$TN_POLICY_URL"; then status=0; else status=$?; fi
        what="policy of $size bytes (PATH=${path%%:*})"
        if [ "$size" -le $max ]; then
            [ "$status" = 0 ] || fail "$what refused ($status)"
            [ "$(wc -c <"$var/policy.conf")" = "$size" ] || fail "$what not whole"
        else
            [ "$status" != 0 ] || fail "$what taken"
            [ -e "$var/policy.conf" ] && fail "$what left $(wc -c <"$var/policy.conf") bytes"
        fi
        no_temps
    done
done

# The daemon's own download (the manual check): the oversized file never appears, then one at
# the limit is evaluated.
rm -f "$var/policy.conf"
truncate -s $((64 * max)) "$TN_WWW/ZDF/policy.conf"
tn_start
log=$TN_LOG
out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
wait_log 30 "$log" "not found policy file" || fail "oversized policy not refused"
grep -qF "tarnel_parse_policy:" "$log" &&
    grep -qF "policy download failed: policy larger than 1048576 bytes, refused" "$log" ||
    fail "the reason was not logged: $(grep -F 'policy download failed' "$log")"
[ -e "$var/policy.conf" ] && fail "the daemon's download left a policy file"
no_temps
padded_policy $max
before=$(tn_count "$log" "enter tarnel_parse_policy")
out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
wait_for 30 sh -c "[ \$(grep -cF 'enter tarnel_parse_policy' '$log') -gt $before ]" ||
    fail "no evaluation"
wait_log 10 "$log" "new version found, need upgrade" || fail "policy at the limit not evaluated"
no_temps
echo "PASS test_tarnel_policy_limit"
