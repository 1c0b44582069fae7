# The upgrade asked for by hand, as the web page does (sourced by scripts/demo.sh after lib.sh):
# a version check, then the upgrade; the image is written at once and the reboot request
# follows 16 s later, even though the policy itself would reboot at night.

# shellcheck disable=SC2154 # bin is set by lib.sh
up_policy() { demo_write_policy REBOOT=SL RBHOUR=4; }

up_start() {
    step "the upgrade, by hand: smdctl check-ver, then smdctl upgrade"
    start_tarnel
    out=$("$bin/smdctl" check-ver 2>&1) || true
    [ "$out" = "reply status=0" ] || fail "check-ver answered: $out"
    ok "smdctl check-ver: $out"
    wait_until 30 "waiting for the version check" has "$TLOG" "new version found, need upgrade"
    log_lines "$TLOG" "current ver:|new ver:|new version found"
    check "tarnel found firmware 1235 newer than 1234, state file: $(cat "$ROOT/var/needUpgrade" 2>/dev/null)" \
        grep -qx "state=2 csver=CS-1.2.35 inver=1235" "$ROOT/var/needUpgrade"
    # The upgrade request gets no answer: the daemon is busy downloading.
    ASKED=$(date +%s)
    "$bin/smdctl" -w 500 upgrade >/dev/null 2>&1 && fail "the upgrade request was answered"
    ok "smdctl upgrade sent"
    wait_until 60 "waiting for the download" has "$TLOG" "image written"
    up_verify_flash
    wait_until 10 "waiting for the state file" \
        grep -qx "state=6 csver=CS-1.2.35 inver=1235" "$ROOT/var/needUpgrade"
    ok "state file: $(cat "$ROOT/var/needUpgrade")"
    say "the reboot request follows 16 s after the upgrade; meanwhile, the apps"
}

up_finish() {
    step "the upgrade, continued"
    wait_until 30 "waiting for the reboot request" test -s "$ROOT/var/smd/reboots"
    took=$(($(date +%s) - ASKED))
    [ "$took" -ge 15 ] || fail "reboot requested ${took} s after the upgrade, expected 16"
    check "reboot requested ${took} s after the upgrade: $(head -n 1 "$ROOT/var/smd/reboots")" \
        grep -q "reboot requested by 5015" "$ROOT/var/smd/reboots"
    headline "upgrade (by hand): the check found firmware 1235, the upgrade fetched it over TLS" \
        "(server certificate verified against the demo CA) and wrote it to the flash; state 6," \
        "marker set, reboot requested ${took} s later"
}
