# A daemon killed between the flash write and the reboot request: the restarted daemon finds
# its own unfinished upgrade, requests the reboot (the manual upgrade's plan: at once) and
# never fetches the image again nor reboots twice. One trial per moment of the kill after
# "image written": at once, during the marker's pause, while the reboot timer runs, after the
# reboot request was taken, and after the gateway has restarted (a new boot).
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
reboots=$GATEWAY_ROOT/var/smd/reboots
smdlog=$GATEWAY_ROOT/smd.log
bootid=$GATEWAY_ROOT/proc/sys/kernel/random/boot_id
mkdir -p "$(dirname "$bootid")"

tn_serve_offer REBOOT=SL RBHOUR=4
cms_start_smd

start_tarnel() {
    left=$(tn_count "$smdlog" "peer 5015 left")
    cms_start_tarnel
    wait_log 30 "$log" "policy file url:" || fail "$trial: tarnel did not start"
}

kill_tarnel() {
    kill -9 "$TARNEL_PID"
    wait "$TARNEL_PID" 2>/dev/null || true
    wait_for 10 sh -c "[ \$(grep -cF 'peer 5015 left' '$smdlog') -gt $left ]" ||
        fail "$trial: smd did not see tarnel go"
}

fetches() { tn_count "$GATEWAY_ROOT/httpd.log" "url:/fw.img"; }

# flash_then_kill PAUSE: a new boot, a manual upgrade, a kill PAUSE after "image written".
flash_then_kill() {
    printf 'boot-%s\n' "$trial" >"$bootid"
    rm -f "$reboots" "$GATEWAY_ROOT/data/flash.img" "$GATEWAY_ROOT/data/remote_upgrade_flag"
    start_tarnel
    "$GW_BIN/smdctl" check-ver >/dev/null || fail "$trial: check-ver"
    wait_log 40 "$log" "new version found, need upgrade" || fail "$trial: no offer"
    before=$(fetches)
    "$GW_BIN/smdctl" -w 300 upgrade >/dev/null || true
    end=$(($(date +%s) + 60))
    until grep -qF "image written" "$log"; do
        [ "$(date +%s)" -lt "$end" ] || fail "$trial: image not written"
    done
    [ "$1" = 0 ] || sleep "$1"
    kill_tarnel
}

# resumed: the restarted daemon asks for the reboot once and fetches nothing.
resumed() {
    start_tarnel
    wait_log 20 "$log" "reboot not yet requested: resumed" || fail "$trial: upgrade not resumed"
    wait_for 10 test -s "$reboots" || fail "$trial: no reboot request after the restart"
    grep -qx 1 "$GATEWAY_ROOT/data/remote_upgrade_flag" || fail "$trial: marker missing"
    grep -qx "state=6 csver=CS-1.2.35 inver=1235" "$GATEWAY_ROOT/var/needUpgrade" ||
        fail "$trial: state file: $(cat "$GATEWAY_ROOT/var/needUpgrade")"
    cmp -s "$GATEWAY_ROOT/data/flash.img" "$TN_WWW/fw.img" || fail "$trial: flash differs"
}

for pause in 0 0.5 5; do
    trial="kill $pause s after the write"
    flash_then_kill "$pause"
    [ -s "$reboots" ] && fail "$trial: the reboot came before the kill"
    resumed
    kill_tarnel
    [ "$(fetches)" = $((before + 1)) ] || fail "$trial: the image was fetched again"
done

trial="kill after the reboot was taken"
flash_then_kill 0
start_tarnel
wait_log 20 "$log" "reboot not yet requested: resumed" || fail "$trial: not resumed"
wait_for 10 test -s "$reboots" || fail "$trial: no reboot request"
wait_for 10 grep -qx "phase=3" "$GATEWAY_ROOT/data/tarnel_upgrade" || fail "$trial: not recorded"
kill_tarnel
start_tarnel
wait_log 20 "$log" "its reboot already requested" || fail "$trial: the record was not read"
sleep 2
grep -qF "reboot requested again" "$smdlog" && fail "$trial: the reboot was requested twice"

trial="a new boot"
printf 'boot-after\n' >"$bootid"
kill_tarnel
start_tarnel
wait_log 20 "$log" "upgrade to 1235 done: the gateway has restarted since" || fail "$trial: not done"
[ -e "$GATEWAY_ROOT/data/tarnel_upgrade" ] && fail "$trial: record left"
[ "$(fetches)" = $((before + 1)) ] || fail "$trial: the image was fetched again"
echo "PASS test_tarnel_resume_after_flash"
