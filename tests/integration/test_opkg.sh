# The host package tool: architecture listing, install, list, info, reinstall, upgrade, remove,
# and packages it must refuse without touching anything.
. "$GW_TESTLIB/lib.sh"
gw_mkroot
. "$GW_TESTLIB/lib_opkg.sh"
gw_opkg_root armtest

W=$GATEWAY_ROOT/work
mkdir -p "$W" "$GATEWAY_ROOT/outside"
echo victim >"$GATEWAY_ROOT/outside/victim"

# Everything outside the package root, the tool's work area and the package files.
snapshot() {
    (cd "$GATEWAY_ROOT" && find . \( -path ./quarn/apps -o -path ./work -o -path ./tmp \) -prune \
        -o ! -type d -printf '%p %y %s %n %T@\n' | sort)
}

# ---- architecture
out=$(gw_opkg print-architecture)
[ "$out" = "arch all 1
arch noarch 1
arch armtest 10" ] || fail "print-architecture: $out"

# ---- install, list, info
gw_mkipk -n opkgtfoo -v 1.0 -a armtest -m "Someone" "$W/foo.ipk"
gw_opkg install "$W/foo.ipk" --nodeps --force-removal-of-essential-packages --force-downgrade \
    --force-reinstall >"$W/out" 2>&1 || fail "install: $(cat "$W/out")"
[ -s "$GATEWAY_ROOT/quarn/apps/opkgtfoo/files/opkgtfoo" ] || fail "executable not installed"
[ -x "$GATEWAY_ROOT/quarn/apps/opkgtfoo/files/opkgtfoo" ] || fail "executable lost its mode"
[ "$(gw_opkg list)" = "opkgtfoo - 1.0" ] || fail "list: $(gw_opkg list)"
gw_opkg info opkgtfoo | head -n 1 | grep -qx "Package: opkgtfoo" || fail "info: $(gw_opkg info opkgtfoo)"
[ -z "$(gw_opkg info opkgtnone)" ] || fail "info of an unknown package is not empty"
grep -qx "Maintainer: Someone" "$GW_OPKG_INFO/opkgtfoo.control" || fail "control file not kept"
[ "$(cat "$GW_OPKG_INFO/opkgtfoo.list")" = "/quarn/apps/opkgtfoo/files/opkgtfoo" ] ||
    fail "file list: $(cat "$GW_OPKG_INFO/opkgtfoo.list")"
awk '/^Package: opkgtfoo$/ { s = 1 } s && /^Installed-Time: [0-9]+$/ { ok = 1 } END { exit !ok }' \
    "$GW_OPKG_STATUS" || fail "no Installed-Time in the stanza: $(cat "$GW_OPKG_STATUS")"

# ---- a second package; reinstall of the same version only with --force-reinstall
gw_mkipk -n opkgtbar -v 2.0 -a all "$W/bar.ipk"
gw_opkg install "$W/bar.ipk" >/dev/null || fail "install of an 'all' package"
[ "$(gw_opkg list)" = "opkgtfoo - 1.0
opkgtbar - 2.0" ] || fail "list of two: $(gw_opkg list)"
sed -i 's/^Installed-Time: .*/Installed-Time: 1/' "$GW_OPKG_STATUS"
gw_opkg install "$W/foo.ipk" | grep -q "up to date" || fail "same version reinstalled without force"
[ "$(grep -c '^Installed-Time: 1$' "$GW_OPKG_STATUS")" = 2 ] || fail "up-to-date install changed the status"
gw_opkg install "$W/foo.ipk" --force-reinstall >/dev/null || fail "forced reinstall"
[ "$(grep -c '^Installed-Time: 1$' "$GW_OPKG_STATUS")" = 1 ] || fail "reinstall kept the old time"
[ "$(grep -c '^Package: opkgtfoo$' "$GW_OPKG_STATUS")" = 1 ] || fail "duplicate stanza"

# ---- another version over the installed one
gw_mkipk -n opkgtfoo -v 0.9 -a armtest "$W/old.ipk"
gw_opkg install "$W/old.ipk" --force-downgrade >/dev/null || fail "downgrade"
[ "$(gw_opkg list | grep opkgtfoo)" = "opkgtfoo - 0.9" ] || fail "downgrade not listed"

# ---- refused packages leave everything as it was
mark() {
    before_list=$(gw_opkg list)
    before_status=$(cat "$GW_OPKG_STATUS")
    before=$(snapshot)
}
mark
refuse() { # refuse WHAT IPK
    if gw_opkg install "$2" >"$W/out" 2>&1; then fail "$1 accepted: $(cat "$W/out")"; fi
    [ "$(gw_opkg list)" = "$before_list" ] || fail "$1 changed the list"
    [ "$(cat "$GW_OPKG_STATUS")" = "$before_status" ] || fail "$1 changed the status file"
    [ "$(snapshot)" = "$before" ] || fail "$1 changed files outside the package root"
    [ "$(cat "$GATEWAY_ROOT/outside/victim")" = victim ] || fail "$1 wrote the victim"
}
gw_mkipk -n opkgtarch -a otherarch "$W/arch.ipk"
refuse "foreign architecture" "$W/arch.ipk"
gw_mkipk -G "$W/notgz.ipk"
refuse "not a package" "$W/notgz.ipk"
gw_mkipk -C "$W/noctl.ipk"
refuse "no control archive" "$W/noctl.ipk"
gw_mkipk -n opkgtnov -v - -a armtest "$W/nov.ipk"
refuse "no version" "$W/nov.ipk"
for name in ../opkgtup -opkgtdash "opkgt sp" .; do
    gw_mkipk -n "$name" -a armtest "$W/name.ipk"
    refuse "name '$name'" "$W/name.ipk"
done
for member in "abs:$GATEWAY_ROOT/outside/abs" dotdot:opkgtdd "symlink:$GATEWAY_ROOT/outside" \
    "hardlink:$GATEWAY_ROOT/outside/victim"; do
    gw_mkipk -n opkgtevil -a armtest -E "$member" -w data "$W/evil.ipk"
    refuse "data member $member" "$W/evil.ipk"
done
[ ! -e "$GATEWAY_ROOT/quarn/apps/opkgtevil" ] || fail "refused package left files"
refuse "missing file" "$W/none.ipk"

# Hostile members beside the needed ones are never unpacked.
for where in outer control; do
    for member in "abs:$GATEWAY_ROOT/outside/abs" dotdot:opkgtdd "symlink:$GATEWAY_ROOT/outside" \
        "hardlink:$GATEWAY_ROOT/outside/victim"; do
        gw_mkipk -n opkgtside -a armtest -E "$member" -w $where "$W/side.ipk"
        gw_opkg install "$W/side.ipk" >/dev/null 2>&1 || fail "$where $member: install"
        [ "$(snapshot)" = "$before" ] || fail "$where $member changed files outside"
        [ ! -e "$GATEWAY_ROOT/quarn/apps/lnk" ] && [ ! -e "$GATEWAY_ROOT/quarn/apps/hl" ] ||
            fail "$where $member: hostile member in the package root"
        gw_opkg remove opkgtside >/dev/null
    done
done

# ---- links inside the destination are kept; a file of another package is taken only when asked
gw_mkipk -n opkgtlnk -a armtest -f opkgtlnk/files/lib/sub/libx.so.1 \
    -l opkgtlnk/files/lib/libx.so=sub/libx.so.1 -l opkgtlnk/bin/run=../files/opkgtlnk "$W/lnk.ipk"
gw_opkg install "$W/lnk.ipk" >"$W/out" 2>&1 || fail "links inside: $(cat "$W/out")"
[ "$(readlink "$GATEWAY_ROOT/quarn/apps/opkgtlnk/bin/run")" = ../files/opkgtlnk ] &&
    [ -s "$GATEWAY_ROOT/quarn/apps/opkgtlnk/files/lib/libx.so" ] || fail "links not installed"
grep -qx /quarn/apps/opkgtlnk/bin/run "$GW_OPKG_INFO/opkgtlnk.list" || fail "link not listed"
mark
gw_mkipk -n opkgtlnk2 -a armtest -l opkgtlnk2/files/up=../../../outside "$W/lnk2.ipk"
refuse "link out of the destination" "$W/lnk2.ipk"
gw_opkg remove opkgtlnk >/dev/null
[ ! -e "$GATEWAY_ROOT/quarn/apps/opkgtlnk" ] || fail "links left after remove"
mark

gw_mkipk -n opkgtthief -a armtest -f opkgtfoo/files/opkgtfoo "$W/thief.ipk"
refuse "a file of another package" "$W/thief.ipk"
gw_opkg install "$W/thief.ipk" 2>&1 | grep -q "already provided by package opkgtfoo" ||
    fail "conflict not named"
[ "$(head -c 2 "$GATEWAY_ROOT/quarn/apps/opkgtfoo/files/opkgtfoo")" = "#!" ] ||
    fail "the other package's file was overwritten"
gw_opkg install "$W/thief.ipk" --force-overwrite >/dev/null || fail "forced overwrite"
[ "$(cat "$GATEWAY_ROOT/quarn/apps/opkgtfoo/files/opkgtfoo")" = "extra file" ] &&
    ! grep -qx /quarn/apps/opkgtfoo/files/opkgtfoo "$GW_OPKG_INFO/opkgtfoo.list" ||
    fail "forced overwrite did not take the file over"
gw_opkg remove opkgtthief >/dev/null
gw_opkg install "$W/old.ipk" --force-reinstall >/dev/null || fail "reinstall of opkgtfoo"

# A file list that leads out of the destination, or through a link, removes nothing there.
mkdir "$GATEWAY_ROOT/quarn/apps/opkgtfoo/files/d"
ln -s "$GATEWAY_ROOT/outside" "$GATEWAY_ROOT/quarn/apps/opkgtfoo/files/d/out"
printf '%s\n' /quarn/apps/../../outside/victim /outside/victim \
    /quarn/apps/opkgtfoo/files/d/out/victim /quarn/apps/opkgtfoo/files/d/out \
    >>"$GW_OPKG_INFO/opkgtfoo.list"

# ---- remove
gw_opkg remove opkgtfoo --force-depends --force-remove --force-removal-of-essential-packages \
    >/dev/null || fail "remove"
[ ! -e "$GATEWAY_ROOT/quarn/apps/opkgtfoo" ] || fail "files left after remove"
[ ! -e "$GW_OPKG_INFO/opkgtfoo.control" ] && [ ! -e "$GW_OPKG_INFO/opkgtfoo.list" ] ||
    fail "info files left after remove"
[ "$(gw_opkg list)" = "opkgtbar - 2.0" ] || fail "list after remove: $(gw_opkg list)"
[ -s "$GATEWAY_ROOT/quarn/apps/opkgtbar/files/opkgtbar" ] || fail "remove took the other package"
gw_opkg remove opkgtfoo | grep -q "No packages removed" || fail "second remove"
gw_opkg remove ../opkgtbar | grep -q "No packages removed" || fail "remove of a path"
[ "$(snapshot)" = "$before" ] || fail "files outside the package root changed"
[ "$(cat "$GATEWAY_ROOT/outside/victim")" = victim ] || fail "remove deleted the victim"
echo PASS
