# The host package tool as strict as a careful one, with GNU tar and with busybox tar: it takes
# exactly the members it names, stops on a tar error, leaves the modes of directories it did not
# make, and refuses a link that leads out of the package's own directory.
. "$GW_TESTLIB/lib.sh"
gw_mkroot
. "$GW_TESTLIB/lib_opkg.sh"
gw_opkg_root
W=$GATEWAY_ROOT/work
mkdir -p "$W" "$GATEWAY_ROOT/bb"
ln -s "$(command -v busybox)" "$GATEWAY_ROOT/bb/tar"
crafted() { python3 "$GW_FIXTURES/ipk/mkcrafted.py" "$@" || fail "mkcrafted $*"; }

crafted outer_beneath opkgsb "$W/beneath.ipk"
crafted modes opkgsm "$W/modes.ipk"
gw_mkipk -n opkgsl -l opkgsl/files/x=../../opkgsm/files "$W/link.ipk"
gw_mkipk -n opkgsc "$W/cut.ipk"
head -c -20 "$W/cut.ipk" >"$W/cut2.ipk"
dest=$GATEWAY_ROOT/quarn/apps

for flavour in gnu busybox; do
    P=$PATH
    [ $flavour = gnu ] || P=$GATEWAY_ROOT/bb:$PATH
    for row in "beneath:a member beneath data.tar.gz" "link:a link into another package" \
        "cut2:a package cut short"; do
        f=${row%%:*}
        if PATH=$P gw_opkg install "$W/$f.ipk" >"$W/out" 2>&1; then
            fail "$flavour: $row accepted: $(cat "$W/out")"
        fi
        [ -z "$(gw_opkg list)" ] || fail "$flavour: $row: installed $(gw_opkg list)"
    done
    [ ! -e "$dest/evil" ] || fail "$flavour: the member beneath data.tar.gz was unpacked"
    chmod 0755 "$dest"
    PATH=$P gw_opkg install "$W/modes.ipk" >"$W/out" 2>&1 || fail "$flavour: modes: $(cat "$W/out")"
    [ "$(stat -c %a "$dest")" = 755 ] || fail "$flavour: the package root got mode $(stat -c %a "$dest")"
    gw_opkg remove opkgsm >/dev/null
done
echo PASS
