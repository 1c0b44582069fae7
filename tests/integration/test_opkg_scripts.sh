# The host package tool's maintainer scripts: which of them run, in which order, with which
# arguments (the old package's or the new one's), and what a failing one does to the run.
. "$GW_TESTLIB/lib.sh"
gw_mkroot
. "$GW_TESTLIB/lib_opkg.sh"
gw_opkg_root

W=$GATEWAY_ROOT/work
LOG=$GATEWAY_ROOT/scripts.log
P=opkgscr
mkdir -p "$W"

# pkg VERSION: a package whose four scripts log "<version> <script> <arguments>" and fail when
# the file fail.<script> exists.
pkg() {
    for s in preinst postinst prerm postrm; do
        cat >"$W/$s" <<EOF
#!/bin/sh
echo "$1 $s \$*" >>"$LOG"
[ ! -e "$GATEWAY_ROOT/fail.$s" ]
EOF
    done
    gw_mkipk -n "$P" -v "$1" -s "preinst=$W/preinst" -s "postinst=$W/postinst" \
        -s "prerm=$W/prerm" -s "postrm=$W/postrm" "$W/$P-$1.ipk"
}
pkg 1.0
pkg 2.0

installed() { gw_opkg list | awk '{ print $3 }'; }

# row START VERB ARG FAILING WANT_STATUS WANT_VERSION WANT_LOG: from START ("-" for nothing
# installed), runs VERB ARG with the script FAILING ("-" for none) failing; checks the exit
# status, the version installed afterwards ("-" for none) and the scripts' log (";" between
# lines).
row() {
    rm -f "$GATEWAY_ROOT"/fail.*
    gw_opkg remove "$P" >/dev/null 2>&1 || true
    [ "$1" = - ] || gw_opkg install "$W/$P-$1.ipk" >/dev/null || fail "set-up install $1"
    : >"$LOG"
    [ "$4" = - ] || : >"$GATEWAY_ROOT/fail.$4"
    rc=0
    gw_opkg "$2" "$3" --force-downgrade >"$W/out" 2>&1 || rc=$?
    [ "$rc" = "$5" ] || fail "$2 $3 from $1, $4 failing: status $rc, want $5: $(cat "$W/out")"
    got=$(installed)
    [ "${got:--}" = "$6" ] || fail "$2 $3 from $1, $4 failing: installed '$got', want $6"
    log=$(tr '\n' ';' <"$LOG")
    [ "$log" = "$7" ] || fail "$2 $3 from $1, $4 failing: scripts '$log', want '$7'"
}

row - install "$W/$P-1.0.ipk" - 0 1.0 "1.0 preinst install;1.0 postinst configure;"
row 1.0 install "$W/$P-2.0.ipk" - 0 2.0 \
    "1.0 prerm upgrade 2.0;2.0 preinst upgrade 1.0;1.0 postrm upgrade 2.0;2.0 postinst configure;"
row 2.0 install "$W/$P-1.0.ipk" - 0 1.0 \
    "2.0 prerm upgrade 1.0;1.0 preinst upgrade 2.0;2.0 postrm upgrade 1.0;1.0 postinst configure;"
row 1.0 remove "$P" - 0 - "1.0 prerm remove;1.0 postrm remove;"
# A failing preinst or prerm ends the run before anything changes.
row - install "$W/$P-1.0.ipk" preinst 255 - "1.0 preinst install;"
row 1.0 install "$W/$P-2.0.ipk" preinst 255 1.0 "1.0 prerm upgrade 2.0;2.0 preinst upgrade 1.0;"
row 1.0 install "$W/$P-2.0.ipk" prerm 255 1.0 "1.0 prerm upgrade 2.0;"
row 1.0 remove "$P" prerm 255 1.0 "1.0 prerm remove;"
# A failing postinst or postrm comes after the change: it is made, and the run fails.
row - install "$W/$P-1.0.ipk" postinst 255 1.0 "1.0 preinst install;1.0 postinst configure;"
row 1.0 remove "$P" postrm 255 - "1.0 prerm remove;1.0 postrm remove;"
for f in "$GW_OPKG_INFO/$P".*; do
    [ ! -e "$f" ] || fail "removal left an info file: $f"
done
[ -z "$(ls "$GATEWAY_ROOT/tmp")" ] || fail "work directories left: $(ls "$GATEWAY_ROOT/tmp")"
echo PASS
