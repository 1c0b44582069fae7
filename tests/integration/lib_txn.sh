# Helpers of the tests of cut-short and failing package jobs (sourced after lib.sh,
# lib_ostrel.sh, ost_setup and lib_install.sh).
#   txn_packages [PAD_KIB]  packages $W/v1.ipk and $W/v2.ipk of the app $K; v2's executable
#                   padded with PAD_KIB KiB of text that does not compress away
#   txn_state_is WANT [running]  the whole state none, v1 or v2 (see below)
#   txn_setup none|v1  the starting state, through the daemon (v1: installed and run)
# The app is a script that notes its start and starts a helper (its pid in helper.pid), both in
# its working directory (a contained app's data directory). Its
# maintainer scripts fail while the file "fail.<script>" exists in the root, and postinst and
# postrm hang (writing their pid to $MARK) while the file "hang" exists.
APPS=$GATEWAY_ROOT/quarn/apps
TXN=$APPS/quarn/ostrel
W=$GATEWAY_ROOT/www
MARK=$GATEWAY_ROOT/mark
mkdir -p "$GATEWAY_ROOT/tmp" "$W"

txn_packages() {
    cat >"$W/script" <<EOF
#!/bin/sh
s=\${0##*/}
s=\${s##*.}
[ ! -e "$GATEWAY_ROOT/fail.\$s" ] || exit 1
case \$s in postinst | postrm) [ -e "$GATEWAY_ROOT/hang" ] || exit 0 ;; *) exit 0 ;; esac
echo \$\$ >"$MARK"
exec sleep 60
EOF
    for v in 1 2; do
        cat >"$W/app$v" <<EOF
#!/bin/sh
# version $v
d=\$PWD
echo "\$(date +%s%3N) \$\$" >>"\$d/starts.log"
sleep 600 &
echo \$! >"\$d/helper.pid"
wait
exit 0
EOF
    done
    [ "${1:-0}" = 0 ] || head -c "$(($1 * 768))" /dev/urandom | base64 | sed 's/^/#/' >>"$W/app2"
    s=$W/script
    sh "$GW_FIXTURES/ipk/mkipk.sh" -n "$K" -v 1.0.0 -a "$OST_ARCH" -x "$W/app1" -f "$K/files/a" \
        -s "preinst=$s" -s "postinst=$s" -s "prerm=$s" -s "postrm=$s" "$W/v1.ipk"
    sh "$GW_FIXTURES/ipk/mkipk.sh" -n "$K" -v 2.0.0 -a "$OST_ARCH" -x "$W/app2" -f "$K/files/b" \
        -f "$K/files/c" -s "preinst=$s" -s "postinst=$s" -s "prerm=$s" -s "postrm=$s" "$W/v2.ipk"
}

# The tests name the row that they check in $row; failures quote it.
row=${row:-}

# none: in neither the registry nor the package tool's status, no file, no info file. v1, v2:
# that version in both, its executable, control file and files, none of the other's. Either
# way: no work directory, journal or backup left. With "running": the app runs.
txn_state_is() {
    ost_call list >"$GATEWAY_ROOT/list.json"
    [ "$OST_RC" = 0 ] || fail "$row: list failed with status $OST_RC"
    reg=$(json_get "$(cat "$GATEWAY_ROOT/list.json")" \
        "' '.join(a['name'] + '=' + a['version'] for a in d['quarnd.ostrel'])") ||
        fail "$row: unreadable list: $(cat "$GATEWAY_ROOT/list.json")"
    tool=$("$GATEWAY_ROOT/quarn/bin/opkg" list | awk '{ print $1 "=" $3 }' | tr '\n' ' ' | sed 's/ $//')
    [ "$reg" = "$tool" ] || fail "$row: registry '$reg', package tool '$tool'"
    if [ "$1" = none ]; then
        [ -z "$reg" ] || fail "$row: registry '$reg', want none"
        [ ! -e "$APPS/$K" ] || fail "$row: files left: $(ls -R "$APPS/$K")"
        for f in "$APPS/quarn/apps/opkg/info/$K".*; do
            [ ! -e "$f" ] || fail "$row: info file left: $f"
        done
    else
        v=${1#v}
        [ "$reg" = "$K=$v.0.0" ] || fail "$row: registry '$reg', want $v.0.0"
        grep -q "^# version $v\$" "$APPS/$K/files/$K" || fail "$row: executable of another version"
        grep -q "^Version: $v.0.0\$" "$APPS/quarn/apps/opkg/info/$K.control" ||
            fail "$row: control file of another version"
        if [ "$v" = 1 ]; then f=a nf=b; else f=b nf=a; fi
        [ -e "$APPS/$K/files/$f" ] && [ ! -e "$APPS/$K/files/$nf" ] ||
            fail "$row: files of both versions: $(ls "$APPS/$K/files")"
    fi
    for f in "$GATEWAY_ROOT"/tmp/opkg-*; do
        [ ! -e "$f" ] || fail "$row: work directory left: $f"
    done
    [ ! -e "$TXN/journal" ] && [ ! -e "$TXN/backup" ] || fail "$row: journal or backup left"
    if [ "${2:-}" = running ]; then
        wait_for 20 field_gt "$K" pid 0 || fail "$row: $K not running: $(ost_call list)"
    fi
}

txn_setup() {
    rm -f "$GATEWAY_ROOT/hang" "$GATEWAY_ROOT"/fail.* "$MARK"
    ost_call list | grep -q "$K" && ost_expect_reply uninstall "{\"appname\":\"$K\"}" 0
    if [ "$1" = v1 ]; then
        ost_expect_reply install "{\"url\":\"$W/v1.ipk\"}" 0
        ost_expect_reply run "{\"appname\":\"$K\"}" 0
    fi
}
