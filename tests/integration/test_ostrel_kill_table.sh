# Installs, updates and uninstalls cut short at chosen points: the daemon, the package tool or
# both at once (a power cut) killed before the tool's work, inside it (a maintainer script at
# work), after it, and after a status write cut in half. Each row then checks one whole state:
# the registry, the package tool's status, the files on disk, no work directory or journal
# left, no tool process left, the app running as it did before an update; and that the same
# operation then succeeds. A last row: the daemon killed under a running app that started a
# helper; the restarted daemon ends the helper before the app starts again.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
K=oskt$$
BIN=$GATEWAY_ROOT/quarn/bin
. "$GW_TESTLIB/lib_txn.sh"
txn_packages

# The package tool, stopped at the point that the file "stop-at" names ("VERB POINT"):
# before its work, after it, or after it with the package's status stanza cut out as a
# status write cut in half leaves it. "inside" is the maintainer script's.
mv "$BIN/opkg" "$BIN/opkg.real"
cat >"$BIN/opkg" <<EOF
#!/bin/sh
at=\$(cat "$GATEWAY_ROOT/stop-at" 2>/dev/null)
case " \$* " in
*" \${at%% *} "*) ;;
*) exec "$BIN/opkg.real" "\$@" ;;
esac
case \${at#* } in
before) echo \$\$ >"$MARK"; exec sleep 60 ;;
inside) : >"$GATEWAY_ROOT/hang"; exec "$BIN/opkg.real" "\$@" ;;
esac
"$BIN/opkg.real" "\$@"
if [ "\${at#* }" = status ]; then
    s=$APPS/quarn/apps/opkg/status
    awk -v p="Package: $K" '/^Package: / { on = (\$0 == p) } !on { print }' "\$s" >"\$s.cut"
    mv "\$s.cut" "\$s"
fi
echo \$\$ >"$MARK"
exec sleep 60
EOF
chmod 0755 "$BIN/opkg"

# group_gone PGID: no live process (zombies aside) is left in the process group.
group_gone() {
    ! ps -eo pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/' | grep -q .
}

restart() {
    ost_start
    OST_TIMEOUT=60 ost_call list >/dev/null
    [ "$OST_RC" = 0 ] || fail "$row: no answer after the restart"
}

# row OP POINT TARGET: OP (install, update, uninstall) cut at POINT by killing TARGET (daemon,
# tool, both).
run_row() {
    op=$1 point=$2 target=$3 row="$1/$2/$3"
    case $op in
    install) txn_setup none; verb=install method=install arg="{\"url\":\"$W/v1.ipk\"}" after=none ;;
    update) txn_setup v1; verb=install method=install arg="{\"url\":\"$W/v2.ipk\"}" after=v1 ;;
    uninstall) txn_setup v1; verb=remove method=uninstall arg="{\"appname\":\"$K\"}" after=none ;;
    esac
    echo "$verb $point" >"$GATEWAY_ROOT/stop-at"
    OST_TIMEOUT=120 ost_call "$method" "$arg" >"$GATEWAY_ROOT/reply" &
    client=$!
    wait_for 30 test -s "$MARK" || fail "$row: the package tool did not reach its point"
    tool=$(ps -o pgid= -p "$(cat "$MARK")" | tr -d ' ')
    [ -n "$tool" ] || fail "$row: no tool process"
    [ "$tool" != "$(ps -o pgid= -p $$ | tr -d ' ')" ] || fail "$row: the tool runs in our group"
    proc_gone "$OST_PID" && fail "$row: the daemon ended before the kill"
    case $target in
    daemon) ost_stop_daemon KILL ;;
    tool) env kill -s KILL -- "-$tool" ;;
    both) env kill -s KILL -- "-$tool"; ost_stop_daemon KILL ;;
    esac
    # The caller of a killed daemon has nothing more to wait for.
    [ "$target" = tool ] || kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    rm -f "$GATEWAY_ROOT/stop-at" "$GATEWAY_ROOT/hang" "$MARK"
    if [ "$target" = tool ]; then
        want=-1
        [ "$op" = uninstall ] && want=0
        [ "$(json_get "$(cat "$GATEWAY_ROOT/reply")" "d['result']")" = "$want" ] ||
            fail "$row: reply $(cat "$GATEWAY_ROOT/reply")"
    else
        restart
        wait_for 10 group_gone "$tool" || fail "$row: the cut tool run still runs"
    fi
    run=
    [ "$after" = v1 ] && run=running
    txn_state_is "$after" $run
    # The same operation again, now through to its end.
    case $op in
    install) ost_expect_reply install "$arg" 0; txn_state_is v1 ;;
    update) ost_expect_reply install "$arg" 0; txn_state_is v2 running ;;
    uninstall) ost_expect_reply install "{\"url\":\"$W/v1.ipk\"}" 0
        ost_expect_reply uninstall "$arg" 0; txn_state_is none ;;
    esac
}

ost_start
for op in install update uninstall; do
    for point in before inside after status; do
        [ "$op/$point" = uninstall/status ] && continue
        run_row "$op" "$point" both
    done
    run_row "$op" inside daemon
    run_row "$op" after daemon
    run_row "$op" inside tool
done

# ---- the daemon killed under a running app with a helper: the restart ends the helper
row=helper
txn_setup v1
wait_for 10 test -s "$(ost_app_dir "$K")/helper.pid" || fail "$row: no helper"
helper=$(cat "$(ost_app_dir "$K")/helper.pid")
ost_stop_daemon KILL
restart
wait_for 5 proc_gone "$helper" || fail "$row: the helper of the killed daemon's app lives on"
wait_for 20 field_gt "$K" pid 0 || fail "$row: $K not started again"
echo PASS
