# Signals and message races: SIGUSR1 during the start-up waits (registration, configuration
# lock) and through a whole evaluation changes nothing, and a message that arrives while the
# daemon waits for smd's answer (registration, reboot request) is handled at once. A storm of
# dump requests is served at most once a second, the last request included.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_cms.sh"
. "$GW_TESTLIB/lib_tarnel.sh"
tn_setup

smdlog=$GATEWAY_ROOT/smd.log
cms_mdm_set autoUpgrade.autoEnable 0
tn_serve_offer REBOOT=SL RBHOUR=4

# storm SECONDS INTERVAL: SIGUSR1 to the daemon every INTERVAL seconds, in the background.
storm() {
    (
        end=$(($(date +%s) + $1))
        while [ "$(date +%s)" -lt "$end" ] && kill -USR1 "$TARNEL_PID" 2>/dev/null; do
            sleep "$2"
        done
    ) &
    STORM_PID=$!
}
alive() { kill -0 "$TARNEL_PID" 2>/dev/null || fail "tarnel died: $(tail -n 5 "$TN_LOG")"; }

# smd answers registrations and reboot requests 3 s late. While the registration waits, a
# log-level message comes in, the configuration lock is taken elsewhere for 5 s, and signals
# rain on the daemon.
cms_start_smd -d 3000
cms_start_tarnel
wait_log 20 "$smdlog" "5015 registered for event 0x10000271" || fail "no registration"
gw_spawn "$GATEWAY_ROOT/lock.out" "$GW_BIN/smdctl" hold-lock 5
wait_log 10 "$GATEWAY_ROOT/lock.out" "locked" || fail "lock not taken"
storm 7 0.05
"$GW_BIN/smdctl" -w 20000 log-level 7 >"$GATEWAY_ROOT/level.out" 2>&1 &
level=$!
wait_log 20 "$TN_LOG" "REGISTER_EVENT_INTEREST for 0x10000271 succeeded" || fail "registration lost"
wait_log 20 "$TN_LOG" "policy file url:" || fail "configuration not loaded after the lock wait"
alive
grep -qF "failed to get lock" "$TN_LOG" && fail "the lock wait failed"
wait "$level" || fail "log-level during the registration: $(cat "$GATEWAY_ROOT/level.out")"
grep -qx "reply status=0" "$GATEWAY_ROOT/level.out" || fail "level: $(cat "$GATEWAY_ROOT/level.out")"
wait "$STORM_PID" || true
wait_log 10 "$TN_LOG" "Tarnel Debug" || fail "the dump asked for during start-up never came"
alive

# A whole evaluation (manual check) under a signal every 20 ms decides as without them.
storm 16 0.02
out=$("$GW_BIN/smdctl" check-ver) || fail "check-ver: $out"
wait_log 30 "$TN_LOG" "enter tarnel_parse_policy" || fail "no evaluation"
wait_log 10 "$TN_LOG" "new version found, need upgrade" || fail "evaluation under signals: $(grep -F 'bye bye' "$TN_LOG")"
grep -qF "board id matched" "$TN_LOG" || fail "board id not matched under signals"
wait_for 10 grep -qx "state=2 csver=CS-1.2.35 inver=1235" "$GATEWAY_ROOT/var/needUpgrade" ||
    fail "state file: $(cat "$GATEWAY_ROOT/var/needUpgrade" 2>&1)"
wait "$STORM_PID" || true
alive

# A storm of dump requests (a thousand a second for 3 s) writes at most one dump a second, and
# the last request still gets its dump.
dumps=$(tn_count "$TN_LOG" "Tarnel Debug")
python3 -c '
import os, signal, sys, time
pid, end = int(sys.argv[1]), time.time() + 3
while time.time() < end:
    os.kill(pid, signal.SIGUSR1)
    time.sleep(0.001)' "$TARNEL_PID"
sleep 1.5
written=$(($(tn_count "$TN_LOG" "Tarnel Debug") - dumps))
[ "$written" -ge 3 ] && [ "$written" -le 5 ] || fail "$written dumps for a storm of 3 s"
last=$(grep -F "Tarnel Debug" "$TN_LOG" | tail -n 1)
before=$(tn_count "$TN_LOG" "Tarnel Debug")
kill -USR1 "$TARNEL_PID"
wait_for 3 sh -c "[ \$(grep -cF 'Tarnel Debug' '$TN_LOG') -gt $before ]" ||
    fail "a request after the storm got no dump (last: $last)"
alive

# The manual upgrade reboots 16 s after the image is written; smd answers that request 3 s
# late, and a message sent meanwhile is answered without another message to wake the daemon.
out=$("$GW_BIN/smdctl" upgrade) && fail "upgrade answered: $out"
wait_log 60 "$TN_LOG" "image written" || fail "no image written"
wait_log 30 "$smdlog" "reboot requested by 5015" || fail "no reboot request"
out=$("$GW_BIN/smdctl" -w 10000 log-level 7) || fail "log-level during the reboot request: $out"
[ "$out" = "reply status=0" ] || fail "level: $out"
alive
echo "PASS test_tarnel_races"
