# The preinstall scan and the boot start, over three starts of the real daemon: which files are
# package files, which are consumed, the text-wise version order, an older package replacing a
# newer one, a foreign package, "/ipks" scanned only when "/quarn/ipks" installed nothing, and
# an app with its boot switch off killed by name but not started.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
A=ospa$id # new, from /quarn/ipks
B=ospb$id # installed at 1.2.10
D=ospd$id # installed, boot switch off, a stale copy running
X=ospx$id # only under names that are no package file names
Q=$GATEWAY_ROOT/quarn/ipks
I=$GATEWAY_ROOT/ipks
STATUS=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/status
LOG=$GATEWAY_ROOT/ostrel.log
mkdir -p "$Q" "$I" "$GATEWAY_ROOT/tmp"

installed_time() {
    awk -v p="Package: $1" '$0 == p { s = 1 } s && /^Installed-Time:/ { print $2; exit }' "$STATUS"
}
version_of() { "$GATEWAY_ROOT/quarn/bin/opkg" list | awk -v n="$1" '$1 == n { print $3 }'; }
# The object is published before the scan; the first answer comes once start-up is over.
started() {
    OST_TIMEOUT=60 ost_call list >/dev/null
    [ "$OST_RC" = 0 ] || fail "no answer after start-up"
}
restart() {
    ost_stop_daemon TERM
    ost_start
    started
}

# ---- start 1
mkpkg "$B" 1.2.10 "$GATEWAY_ROOT/pkgs/b.ipk"
"$GATEWAY_ROOT/quarn/bin/opkg" install "$GATEWAY_ROOT/pkgs/b.ipk" >/dev/null || fail "opkg $B"
ost_add_app "$D" "long 60"
for app in "$A" "$B"; do ost_set_mode "$app" "long 60"; done
# A copy of D left by an earlier daemon.
(exec "$GATEWAY_ROOT/quarn/apps/$D/files/$D" >/dev/null 2>&1) &
stale=$!
GW_PIDS="$GW_PIDS $stale"
wait_for 5 test -s "$GATEWAY_ROOT/quarn/apps/$D/files/starts.log" || fail "stale copy of $D did not start"
mkpkg "$A" 1.0.0 "$Q/a.ipk"
mkpkg "$X" 1.0.0 "$Q/.ipk"
mkpkg "$X" 1.0.0 "$Q/x.IPK"
mkpkg "$X" 1.0.0 "$Q/f.ipk" -a otherarch
ost_start
started
wait_for 10 field_gt "$A" pid 0 || fail "$A installed by the scan is not running: $(ost_call list)"
[ "$(ost_field "$A" status)" = running ] || fail "$A status"
[ ! -e "$Q/a.ipk" ] && [ ! -e "$Q/f.ipk" ] || fail "examined files not consumed: $(ls -a "$Q")"
[ -e "$Q/.ipk" ] && [ -e "$Q/x.IPK" ] || fail "files that are no package files were consumed"
[ -z "$(version_of "$X")" ] || fail "$X installed"
grep -q "\[warn\] install_ipk: invalid arch: otherarch, should be $OST_ARCH, cannot install" "$LOG" ||
    fail "no warning for the foreign package"
[ -z "$(ls "$GATEWAY_ROOT/tmp")" ] || fail "extraction left: $(ls "$GATEWAY_ROOT/tmp")"
wait_for 5 proc_gone "$stale" || fail "stale copy of $D survived the start"
# The stale copy ran as root and wrote next to its program; a start by the daemon would write
# into the app's data directory.
[ "$(ost_field "$D" pid)" = 0 ] && [ "$(ost_starts "$D")" = 0 ] || fail "$D with its switch off was started"
grep -q "start_apps: $D (1.0.0), enable 0" "$LOG" || fail "no start record of $D"
# /quarn/ipks installed something: /ipks is not looked at (B would have been replaced).
[ "$(version_of "$B")" = 1.2.10 ] || fail "$B changed in start 1"

# ---- start 2: /quarn/ipks installs nothing (same version), so /ipks is scanned: 1.2.9 is
# greater than 1.2.10 as text; the same version in /ipks is not installed and stays.
ta=$(installed_time "$A")
mkpkg "$A" 1.0.0 "$Q/a.ipk"
mkpkg "$A" 1.0.0 "$I/a.ipk"
mkpkg "$B" 1.2.9 "$I/b.ipk"
sleep 1 # install times have a resolution of one second
restart
[ ! -e "$Q/a.ipk" ] || fail "same version in /quarn/ipks not consumed"
[ -e "$I/a.ipk" ] && [ -e "$I/b.ipk" ] || fail "files in /ipks were deleted"
[ "$(installed_time "$A")" = "$ta" ] || fail "$A reinstalled at the same version"
[ "$(version_of "$B")" = 1.2.9 ] || fail "$B 1.2.9 not installed over 1.2.10"
[ "$(ost_field "$B" version)" = 1.2.9 ] || fail "registry has $B $(ost_field "$B" version)"
wait_for 10 field_gt "$B" pid 0 || fail "$B not started"
grep -q "install_ipk: do install: $I/b.ipk" "$LOG" || fail "no install record for $B"
! grep -q "do install: $I/a.ipk" "$LOG" || fail "$A from /ipks installed"

# ---- start 3: an older package in /quarn/ipks replaces the installed newer one; /ipks,
# whose 1.2.9 is greater again, is not scanned.
mkpkg "$B" 1.2.8 "$Q/b.ipk"
restart
[ "$(version_of "$B")" = 1.2.8 ] || fail "older $B did not replace the newer one"
[ "$(ost_field "$B" version)" = 1.2.8 ] || fail "registry has $B $(ost_field "$B" version)"
[ ! -e "$Q/b.ipk" ] && [ -e "$I/b.ipk" ] || fail "files after start 3"
echo PASS
