# Installs whose package tool run fails part-way: the package root (a small file system of its
# own) fills up while the tool copies, or a maintainer script fails. A new package leaves
# nothing of itself behind; an update puts the old app back whole and running; and once the
# cause is gone the same install succeeds.
if [ -z "${OST_PRIVATE_MOUNTS:-}" ]; then
    exec env OST_PRIVATE_MOUNTS=1 unshare --mount --propagation private sh "$0"
fi
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
K=osfs$$
BIN=$GATEWAY_ROOT/quarn/bin
. "$GW_TESTLIB/lib_txn.sh"
mkdir -p "$APPS"
mount -t tmpfs -o size=2048k tmpfs "$APPS" || fail "cannot mount the package root"
# Detached at the end even while an app still runs from it, so that the root can go.
trap 'rc=$?; umount -l "$APPS" || true; (exit $rc); gw_cleanup' EXIT INT TERM
txn_packages 400

# The package tool, with the package root filled up to its last 64 KiB before an install
# while the file "fill" exists: the check before the tool passes, the copy runs out of room.
mv "$BIN/opkg" "$BIN/opkg.real"
cat >"$BIN/opkg" <<EOF
#!/bin/sh
case " \$* " in
*" install "*)
    if [ -e "$GATEWAY_ROOT/fill" ]; then
        free=\$(df -k --output=avail "$APPS" | tail -n 1)
        fallocate -l "\$(( (free - 64) * 1024 ))" "$APPS/filler"
    fi ;;
esac
exec "$BIN/opkg.real" "\$@"
EOF
chmod 0755 "$BIN/opkg"

ost_start
# row START PACKAGE CAUSE AFTER: from START, installs PACKAGE while CAUSE holds (fill, or
# fail.SCRIPT); the reply is "install failed" and the state AFTER (running when it is v1).
row() {
    row="$1 $2 $3"
    txn_setup "$1"
    : >"$GATEWAY_ROOT/$3"
    ost_expect_reply install "{\"url\":\"$W/$2.ipk\"}" -1 "install failed"
    run=
    [ "$4" = v1 ] && run=running
    rm -f "$APPS/filler" "$GATEWAY_ROOT/$3"
    txn_state_is "$4" $run
    ost_expect_reply install "{\"url\":\"$W/$2.ipk\"}" 0
    txn_state_is "$2"
}

row none v2 fill none
row v1 v2 fill v1
row none v1 fail.preinst none
row none v1 fail.postinst none
row v1 v2 fail.preinst v1
row v1 v2 fail.postinst v1
echo PASS
