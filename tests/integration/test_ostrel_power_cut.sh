# What kills and power cuts leave behind. The package tool killed inside "remove" (files gone,
# status stanza kept): "uninstall" still succeeds and the two records agree. A stanza without
# files found at start-up: left out of the registry, and "uninstall" removes it. Start-up
# removes the daemon's and the package tool's cut-short files and nothing else, and kills a
# stale copy of an app by its executable while a program of the same name lives on.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
K=opck$id  # its removal is cut short by a kill
O=opco$id  # a stanza without files
A=opca$id  # an app whose stale copy survives the daemon
BIN=$GATEWAY_ROOT/quarn/bin
INFO=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info
STATUS=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/status
mkdir -p "$GATEWAY_ROOT/tmp"
ost_add_app "$K" "long 600"
ost_add_app "$O" "long 600"
ost_add_app "$A" "long 600"

# The registry's names and versions against the package tool's list.
agrees() {
    reg=$(json_get "$(ost_call list)" "'\\n'.join(sorted(a['name'] + ' ' + a['version'] for a in d['quarnd.ostrel']))")
    tool=$("$BIN/opkg" list | awk '{ print $1 " " $3 }' | sort)
    [ "$reg" = "$tool" ] || fail "$1: registry '$reg', package tool '$tool'"
}
knows() { "$BIN/opkg" info "$1" | grep -q .; }

# ---- leftovers of a cut-short earlier run, and things that are not ours to remove
mkdir -p "$GATEWAY_ROOT/tmp/app-Ab12Cd" "$GATEWAY_ROOT/tmp/opkg-Xy34Zw/data"
echo x >"$GATEWAY_ROOT/tmp/app-Ab12Cd/control"
echo x >"$GATEWAY_ROOT/tmp/opkg-Xy34Zw/data/f"
echo x >"$GATEWAY_ROOT/tmp/ap-plugin.ipk"
echo x >"$GATEWAY_ROOT/var/qnr-wget.stderr"
cp "$STATUS" "$STATUS.bk"
echo x >"$INFO/$A.control.ostrel-new"
echo keep >"$GATEWAY_ROOT/tmp/keep.txt"
mkdir -p "$GATEWAY_ROOT/tmp/app-notours"

# ---- a stanza without files, as a power cut inside "remove" leaves it
rm -rf "$GATEWAY_ROOT/quarn/apps/$O"

# ---- a stale copy of A, and another program that bears A's name
exe=$GATEWAY_ROOT/quarn/apps/$A/files/$A
"$exe" &
stale=$!
mkdir -p "$GATEWAY_ROOT/other"
cp "$(command -v sleep)" "$GATEWAY_ROOT/other/$A"
"$GATEWAY_ROOT/other/$A" 600 &
namesake=$!
GW_PIDS="$GW_PIDS $stale $namesake"
wait_for 10 test -s "$(dirname "$exe")/starts.log" || fail "stale copy did not start"

ost_start
# The object is published before the start-up steps; "list" is answered after them.
OST_TIMEOUT=30 ost_call list >/dev/null
wait_for 5 proc_gone "$stale" || fail "stale copy of $A survived the start"
! proc_gone "$namesake" || fail "a program named $A was killed"
for f in tmp/app-Ab12Cd tmp/opkg-Xy34Zw tmp/ap-plugin.ipk var/qnr-wget.stderr \
    "quarn/apps/quarn/apps/opkg/status.bk" "quarn/apps/quarn/apps/opkg/info/$A.control.ostrel-new"; do
    [ ! -e "$GATEWAY_ROOT/$f" ] || fail "left behind: $f"
done
[ -e "$GATEWAY_ROOT/tmp/keep.txt" ] && [ -d "$GATEWAY_ROOT/tmp/app-notours" ] ||
    fail "start-up removed what is not its own"
grep -q "^Package: $A\$" "$STATUS" || fail "status file lost a stanza"

json_get "$(ost_call list)" "[a['name'] for a in d['quarnd.ostrel']]" | grep -q "$O" &&
    fail "$O registered without its files"
knows "$O" || fail "the package tool forgot $O by itself"
ost_expect_reply uninstall "{\"appname\":\"$O\"}" 0
knows "$O" && fail "$O still known to the package tool"
[ ! -e "$INFO/$O.control" ] || fail "$O's control file left"
ost_expect_reply uninstall "{\"appname\":\"$O\"}" -1 "$O not installed"
agrees "after the stanza's removal"

# ---- the package tool killed inside "remove", after it deleted the files
mv "$BIN/opkg" "$BIN/opkg.real"
cat >"$BIN/opkg" <<EOF2
#!/bin/sh
if [ "\$1" = remove ]; then
    rm -rf "$GATEWAY_ROOT/quarn/apps/\$2"
    echo \$\$ >"$GATEWAY_ROOT/remove.pid"
    exec sleep 600
fi
exec "$BIN/opkg.real" "\$@"
EOF2
chmod 0755 "$BIN/opkg"
ost_expect_reply run "{\"appname\":\"$K\"}" 0
OST_TIMEOUT=60 ost_call uninstall "{\"appname\":\"$K\"}" >"$GATEWAY_ROOT/k.reply" &
client=$!
wait_for 20 test -s "$GATEWAY_ROOT/remove.pid" || fail "removal did not begin"
kill -KILL "$(cat "$GATEWAY_ROOT/remove.pid")"
wait "$client" || fail "uninstall: client status $?"
[ "$(json_get "$(cat "$GATEWAY_ROOT/k.reply")" "d['result']")" = 0 ] ||
    fail "uninstall answered $(cat "$GATEWAY_ROOT/k.reply")"
mv "$BIN/opkg.real" "$BIN/opkg"
knows "$K" && fail "$K still known to the package tool"
grep -q "^Package: $K\$" "$STATUS" && fail "$K's stanza left"
agrees "after the cut removal"

# ---- and after a restart the two still agree
ost_stop_daemon KILL
ost_start
agrees "after the restart"
echo PASS
