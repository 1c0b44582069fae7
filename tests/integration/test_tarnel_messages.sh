# Control messages sent to the running daemon the way the web page sends them: the clock state,
# the log level, the web switch, the manual version check and upgrade, and unknown types.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup
log=$TN_LOG
ctl() { "$GW_BIN/smdctl" -w 1500 "$@"; }

cms_mdm_set autoUpgrade.autoEnable 0
cms_mdm_set autoUpgrade.webAutoEnable 0
tn_serve_offer REBOOT=SL RBHOUR=4 DLPOLICYHOUR=5
tn_start

# A manual upgrade before any evaluation: no check found an acceptable offer, so nothing is
# fetched.
out=$(ctl upgrade) && fail "manual upgrade answered: $out"
[ "$out" = "no reply within 1500 ms" ] || fail "upgrade: $out"
wait_log 10 "$log" "Receive message: CMS_MSG_TARNEL_UPGRADE_VER" || fail "upgrade not received"
wait_log 10 "$log" "manual upgrade refused, last version check: no version check yet" ||
    fail "upgrade before any check not refused"
[ -f "$GATEWAY_ROOT/data/flash.img" ] && fail "an image was written"

# The log level is answered; at level 3 the debug lines disappear, at 7 they come back.
out=$(ctl log-level 3) || fail "log-level: $out"
[ "$out" = "reply status=0" ] || fail "log-level reply: $out"
out=$(ctl send 0x20000080 0) || fail "web-auto 0: $out"
wait_log 10 "$log" "Receive message: CMS_MSG_TARNEL_CONTROL: 0" || fail "web-auto 0 not received"
[ "$(tn_count "$log" "enter tarnel_control_web_auto_upgrade")" = 0 ] || fail "debug line at level 3"
out=$(ctl log-level 7) || fail "log-level 7: $out"

# Clock state 1 is only logged; 2 rebuilds the plan, which is off here.
ctl time-state 1 >/dev/null || true
wait_log 10 "$log" "CMS_MSG_TIME_STATE_CHANGED state:1" || fail "state 1 not received"
[ "$(tn_count "$log" "enter tarnel_policy_timer")" = 0 ] || fail "state 1 rebuilt the plan"
ctl time-state 2 >/dev/null || true
wait_log 10 "$log" "auto upgrade function is disabled, can not start timer" ||
    fail "state 2 with auto upgrade off"

# The web switch: word data 0x101 has the low byte 1. It never starts the timetable.
out=$(ctl web-auto 0x101) || fail "web-auto: $out"
[ "$out" = "reply status=0" ] || fail "web-auto reply: $out"
wait_log 10 "$log" "Receive message: CMS_MSG_TARNEL_CONTROL: 257" || fail "web-auto not logged"
[ -f "$GATEWAY_ROOT/var/spool/cron/crontabs/dl_policy" ] && fail "web switch wrote a crontab"
[ "$(tn_count "$log" "enter tarnel_policy_timer")" = 1 ] || fail "web switch started the timetable"

# Two manual checks within 10 s: two downloads, two evaluations, both answered at once.
start=$(date +%s)
out=$(ctl check-ver) || fail "check-ver: $out"
[ "$out" = "reply status=0" ] || fail "check-ver reply: $out"
out=$(ctl check-ver) || fail "second check-ver: $out"
[ "$(( $(date +%s) - start ))" -lt 10 ] || fail "the checks were not answered at once"
wait_for 30 sh -c "[ \$(grep -cF 'enter tarnel_parse_policy' '$log') -ge 2 ]" ||
    fail "two checks did not give two evaluations"
[ "$(tn_count "$log" "Receive message: CMS_MSG_TARNEL_CHECK_VER")" = 2 ] || fail "checks not logged"
[ "$(( $(date +%s) - start ))" -ge 9 ] || fail "evaluation before the 10 s delay"
wait_log 10 "$log" "new version found, need upgrade" || fail "first evaluation did not decide"
wait_for 10 grep -qx "state=2 csver=CS-1.2.35 inver=1235" "$GATEWAY_ROOT/var/needUpgrade" ||
    fail "state file: $(cat "$GATEWAY_ROOT/var/needUpgrade" 2>&1)"
[ -f "$GATEWAY_ROOT/var/policy.conf" ] && fail "policy file left behind"
# The evaluation stored the settings, the web flag with them; it arms no download.
wait_for 10 grep -qx "autoUpgrade.dlPolicyHour=5" "$GATEWAY_ROOT/data/mdm.conf" ||
    fail "policy settings not saved"
grep -qx "autoUpgrade.webAutoEnable=1" "$GATEWAY_ROOT/data/mdm.conf" || fail "web flag not saved"
sleep 1
[ "$(tn_count "$log" "enter tarnel_dl_fw")" = 0 ] || fail "the manual check armed a download"

# An unknown type is logged with its source and destination and not answered.
out=$(ctl -e 77 send 0x1234 9) && fail "unknown type answered: $out"
wait_log 10 "$log" "unrecognized msg src:[77],dst:[5015], type:[0x1234] " ||
    fail "unknown type not logged"

# The manual upgrade now runs with the evaluated record: the image is written, and a second
# request while the reboot is pending is refused.
out=$(ctl upgrade) && fail "upgrade answered: $out"
wait_log 30 "$log" "image written" || fail "manual upgrade did not write the image"
wait_for 10 grep -q "^state=6 " "$GATEWAY_ROOT/var/needUpgrade" || fail "not rebooting"
ctl upgrade >/dev/null || true
wait_log 10 "$log" "now is upgrading, exit" || fail "second upgrade not refused"
[ "$(tn_count "$log" "enter tarnel_dl_fw")" = 1 ] || fail "second upgrade ran a download"
echo "PASS test_tarnel_messages"
