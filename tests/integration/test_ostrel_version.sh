# "ostrel version": three lines; the tag's UNKNOWN form, the device text, a missing
# architecture and a missing platform file.
. "$GW_TESTLIB/lib.sh"
gw_mkroot

# No package tool and no platform file.
out=$(env PATH=/usr/bin:/bin "$GW_BIN/ostrel" version) || fail "version exited $?"
[ "$(printf '%s\n' "$out" | wc -l)" = 3 ] || fail "not three lines: $out"
line1=$(printf '%s\n' "$out" | sed -n 1p)
line2=$(printf '%s\n' "$out" | sed -n 2p)
line3=$(printf '%s\n' "$out" | sed -n 3p)
[ "$line1" = "Version: R530 (A484Cunknown)" ] || fail "line 1: $line1"
printf '%s\n' "$line2" | grep -Eq '^Build: [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}$' ||
    fail "line 2: $line2"
[ "$line3" = "OVX: OVX1.0_QN_UNKNOWN_UNKNOWN_R530" ] || fail "line 3 without arch: $line3"
[ ! -e "$GATEWAY_ROOT/var/lock" ] || fail "version mode ran the daemon's start-up"

# The architecture comes from the package tool; the platform file has no device text.
mkdir -p "$GATEWAY_ROOT/quarn/bin" "$GATEWAY_ROOT/etc/quarn"
cp "$GW_BIN/opkg" "$GATEWAY_ROOT/quarn/bin/opkg"
printf 'dest root /quarn/apps\narch arm_cortex-a9 10\n' >"$GATEWAY_ROOT/quarn/bin/opkg.conf"
printf 'version=V2.1.7b\n' >"$GATEWAY_ROOT/etc/quarn/platform.info"
out=$("$GW_BIN/ostrel" version)
[ "$(printf '%s\n' "$out" | sed -n 1p)" = "Version: R530 (A484CV2.1.7b)" ] || fail "version: $out"
[ "$(printf '%s\n' "$out" | sed -n 3p)" = "OVX: OVX1.0_QN_UNKNOWN_ARM_CORTEX-A9_R530" ] ||
    fail "UNKNOWN form: $out"

# With the device text; only a to z are raised.
printf 'version=V2\ndevice_type=ab1-x_y\n' >"$GATEWAY_ROOT/etc/quarn/platform.info"
out=$("$GW_BIN/ostrel" version)
[ "$(printf '%s\n' "$out" | sed -n 3p)" = "OVX: OVX1.0_QN_AB1-X_Y_ARM_CORTEX-A9_R530" ] ||
    fail "device form: $out"
echo "ok"
