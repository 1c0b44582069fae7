# Start-up failures end tarnel with status 255 and the line of the step that failed. A
# management daemon that is not there yet is not a failure: tarnel waits for it.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
gw_mkroot
log="$GATEWAY_ROOT/tarnel.log"

expect_exit() { # WHAT TEXT: tarnel must end with 255 and log TEXT
    cms_wait_exit "$TARNEL_PID" 30 || fail "$1: tarnel still running"
    [ "$CMS_STATUS" = 255 ] || fail "$1: exit status $CMS_STATUS"
    grep -qF "$2" "$log" || fail "$1: missing \"$2\""
    grep -q "^tarnel start now$" "$log" || fail "$1: start-up line missing"
}

# No management daemon yet: logged once, tried again until it is there.
cms_start_tarnel
wait_log 10 "$log" "cmsMsg_init failed, ret=" || fail "no smd: not logged"
sleep 3
kill -0 "$TARNEL_PID" 2>/dev/null || fail "no smd: tarnel ended"
[ "$(grep -cF "cmsMsg_init failed" "$log")" = 1 ] || fail "no smd: logged more than once"
cms_start_smd
wait_log 20 "$log" "policy file url:" || fail "no smd: tarnel did not go on once smd was there"
kill "$TARNEL_PID"
wait "$TARNEL_PID" 2>/dev/null || true
wait_log 10 "$GATEWAY_ROOT/smd.log" "peer 5015 left" || fail "no smd: channel not closed"
: >"$GATEWAY_ROOT/smd.log"

# A data-model file that cannot be read.
mkdir -p "$GATEWAY_ROOT/data"
printf 'autoUpgrade.autoEnable=1\nthis line is not a setting\n' >"$GATEWAY_ROOT/data/mdm.conf"
cms_start_tarnel
expect_exit "broken data model" "cmsMdm_init error ret=9002"
wait_log 10 "$GATEWAY_ROOT/smd.log" "peer 5015 left" || fail "message channel not closed"

# The configuration object cannot be read.
rm "$GATEWAY_ROOT/data/mdm.conf"
cms_mdm_set autoUpgrade.autoEnable 300
cms_start_tarnel
expect_exit "bad object" "tarnel_init failed, exit"

# The configuration lock stays taken for longer than the 5000 ms limit.
cms_mdm_set autoUpgrade.autoEnable 1
gw_spawn "$GATEWAY_ROOT/holder.log" "$GW_BIN/smdctl" hold-lock 30
holder=$!
wait_log 20 "$GATEWAY_ROOT/holder.log" "locked" || fail "lock holder did not start"
: >"$log"
cms_start_tarnel
expect_exit "lock held" "tarnel_init failed, exit"
grep -qF "failed to get lock, ret=" "$log" || fail "lock failure not logged"
grep -qF "func=smdctl" "$log" || fail "lock holder not dumped"
kill "$holder"
echo PASS
