# A kernel whose control groups are the unified hierarchy alone, without the memory, pids and
# cpu controllers (here they belong to the older hierarchies): the daemon says once which
# limits are missing, runs the app contained all the same, and its stop still ends a process
# that left the app's session, through cgroup.kill.
if [ -z "${OST_CONTAIN_NS:-}" ]; then
    OST_CONTAIN_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
mount -t cgroup2 none /sys/fs/cgroup || fail "cannot mount the unified hierarchy"
ost_setup
P=ocw$$
sh "$GW_FIXTURES/ipk/mkipk.sh" -n "$P" -a "$OST_ARCH" -x "$GW_FIXTURES/apps/contain_probe.py" \
    -k "Disable: 1" "$GATEWAY_ROOT/pkgs/$P.ipk" || fail "mkipk"
"$GATEWAY_ROOT/quarn/bin/opkg" install "$GATEWAY_ROOT/pkgs/$P.ipk" >/dev/null || fail "opkg"
printf 'attempts daemonize\n' >"$GATEWAY_ROOT/quarn/apps/$P/files/probe.conf"
ost_start
for _ in 1 2; do
    ost_expect_reply run "{\"appname\":\"$P\"}" 0
    data=$GATEWAY_ROOT/quarn/apps/$P/data
    wait_for 20 test -s "$data/daemon.pid" || fail "did not daemonize"
    read -r dpid _ <"$data/daemon.pid"
    grep -q "0::/ostrel/$P\$" "/proc/$dpid/cgroup" || fail "not in its group: $(cat "/proc/$dpid/cgroup")"
    [ "$(awk '/^Uid:/ { print $2 }' "/proc/$dpid/status")" -ge 30000 ] || fail "runs as root"
    ost_expect_reply stop "{\"appname\":\"$P\"}" 0
    wait_for 5 proc_gone "$dpid" || fail "a daemonized process survived stop"
    rm "$data/daemon.pid"
done
for c in memory pids cpu; do
    [ "$(grep -c "no $c control group: apps run without that limit" "$GATEWAY_ROOT/ostrel.log")" = 1 ] ||
        fail "missing $c not logged once"
done
ost_expect_reply uninstall "{\"appname\":\"$P\"}" 0
[ ! -e "/sys/fs/cgroup/ostrel/$P" ] || fail "group of $P left"
