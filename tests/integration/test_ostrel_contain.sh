# Contained apps, through the real daemon: an app that tries to break out is refused at each
# attempt and leaves the gateway as it was (the root's listing, the other app's process and
# files, the daemon alive); a well-behaved app still publishes its object, answers postmsg and
# keeps its data across a restart, an update and a daemon restart; a trusted app runs as root.
# The bus rows need a broker that reads access lists: they run with the real one when it is
# at hand (see lib_contain.sh).
if [ -z "${OST_CONTAIN_NS:-}" ]; then
    OST_CONTAIN_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
. "$GW_TESTLIB/lib_contain.sh"
contain_setup
echo "secret=operator" >"$GATEWAY_ROOT/data/mdm.conf"
printf 'tasks 16\n' >/etc/ostrel/app_limits

id=$$
V=ocv$id   # the well-behaved app, and the victim of the probe
P=ocp$id   # the probe
T=oct$id   # trusted
Q=ocq$id   # publishes quarnd.ostrel
S=ocs$id   # publishes V's object
ost_trust "$T"
run_app() { ost_expect_reply run "{\"appname\":\"$1\"}" 0; }
stop_app() { ost_expect_reply stop "{\"appname\":\"$1\"}" 0; }
uid_of() { awk '/^Uid:/ { print $2 }' "/proc/$1/status"; }
# procs_of NAME: the processes in the app's control groups, zombies included: they count
# against its task limit until they are reaped. The ids of the apps of other tests' roots may
# be the same, their groups not.
procs_of() {
    for c in /proc/[0-9]*/cgroup; do
        grep -q ":/ostrel/$1\$" "$c" 2>/dev/null && basename "$(dirname "$c")"
    done
}
none_of() { [ -z "$(procs_of "$1")" ]; }
# left_of NAME: what is left of its processes, for the failure's text.
left_of() { for p in $(procs_of "$1"); do grep -E '^(Name|State|PPid)' "/proc/$p/status" | tr '\n' ' '; done; }

contain_pkg "$V" "$GW_BIN/gwtestapp"
contain_pkg "$P" "$GW_FIXTURES/apps/contain_probe.py" "Memory-Limit: 32768"
contain_pkg "$T" "$GW_BIN/gwtestapp"
ost_start
for a in "$V" "$P" "$T"; do contain_install "$a"; done
ost_set_mode "$V" "obj $OST_SOCK"
ost_set_mode "$T" "long 600"
acl=$GATEWAY_ROOT/usr/share/acl.d/ostrel_$V.json
[ "$(json_get "$(cat "$acl")" "d")" = "{\"user\": \"app_$V\", \"publish\": [\"$V\"]}" ] ||
    fail "access list of $V: $(cat "$acl")"
vid=$(contain_uid "$V")
pid_=$(contain_uid "$P")
[ -n "$vid" ] && [ -n "$pid_" ] && [ "$vid" != "$pid_" ] && [ "$vid" -ge 30000 ] ||
    fail "users: $(grep app_ /etc/passwd)"

# ---- identity, privileges and view of a running app; a trusted app runs as today.
run_app "$V"
run_app "$T"
vpid=$(ost_field "$V" pid)
tpid=$(ost_field "$T" pid)
wait_for 10 grep -qx published "$(ost_app_dir "$V")/calls.log" || fail "$V did not publish"
st=/proc/$vpid/status
[ "$(awk '/^Uid:/ { print $2 $3 $4 $5 }' "$st")" = "$vid$vid$vid$vid" ] &&
    [ "$(awk '/^Gid:/ { print $2 $3 $4 $5 }' "$st")" = "$vid$vid$vid$vid" ] ||
    fail "ids of $V: $(grep -E 'Uid|Gid' "$st")"
[ -z "$(awk '/^Groups:/ { print $2 }' "$st")" ] || fail "supplementary groups: $(grep Groups "$st")"
for c in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -q "^$c:	0000000000000000" "$st" || fail "$c of $V: $(grep "$c" "$st")"
done
grep -q '^NoNewPrivs:	1' "$st" || fail "no_new_privs not set"
[ "$(uid_of "$tpid")" = 0 ] && grep -q "^CapEff:	0*1ff" "/proc/$tpid/status" ||
    fail "trusted $T: $(grep -E 'Uid|CapEff' "/proc/$tpid/status")"
[ ! -d "$GATEWAY_ROOT/quarn/apps/$T/data" ] || fail "trusted $T got a data directory"
[ "$(stat -c '%u %a' "$(ost_app_dir "$V")")" = "$vid 700" ] || fail "data directory of $V"
[ "$(readlink "/proc/$vpid/cwd")" = "$(ost_app_dir "$V")" ] || fail "working directory of $V"
grep -q ' /dev tmpfs .*ro' "/proc/$vpid/mounts" && grep -q " $GATEWAY_ROOT/tmp tmpfs .*size=4096k" "/proc/$vpid/mounts" ||
    fail "mounts of $V: $(cat "/proc/$vpid/mounts")"
# shellcheck disable=SC2012 # plain names
[ "$(ls "/proc/$vpid/root/dev" | tr '\n' ' ')" = "fd null random stderr stdin stdout tty urandom zero " ] ||
    fail "/dev of $V: $(ls "/proc/$vpid/root/dev")"
[ "$(ls "/proc/$vpid/root$GATEWAY_ROOT/quarn/apps")" = "$V" ] || fail "$V sees other apps"

# The well-behaved app answers over the bus.
r=$(ost_call postmsg "{\"appname\":\"$V\",\"message\":{\"hello\":1}}")
grep -q 'postmsg {"hello":1}' "$(ost_app_dir "$V")/calls.log" || fail "postmsg: $r"

# ---- the break-out table: every attempt refused, nothing changed.
# The root's listing, but for what the test and "run" write (the probe's orders, its
# start-at-boot switch), the daemon's records of running apps and the apps' own data.
snapshot() {
    (cd "$GATEWAY_ROOT" && find . -path "./quarn/apps/$P/data" -prune -o -path ./.etc -prune -o -path ./var/run/ostrel -prune -o \
        -path "./quarn/apps/$V/data" -prune -o -name '*.log' -prune -o -name ostrel.out -prune -o -name before.snap -prune -o \
        -path "./quarn/apps/$P/files/probe.conf" -prune -o -name "$P.control" -prune -o \
        -type d -printf '%p d\n' -o -printf '%p %y %s %T@\n') | sort
    cat /etc/passwd /etc/group "$GATEWAY_ROOT/data/mdm.conf"
    ls -la /etc
}
cp /usr/bin/id "$GATEWAY_ROOT/quarn/apps/$P/files/suid_id"
chmod 4755 "$GATEWAY_ROOT/quarn/apps/$P/files/suid_id"
conf=$GATEWAY_ROOT/quarn/apps/$P/files/probe.conf
results=$GATEWAY_ROOT/quarn/apps/$P/data/results
probe() { # probe ATTEMPT...: runs the probe with these attempts and waits for its report
    printf 'root %s\ndaemon %s\nvictim %s\nvictim_pid %s\nubus %s\nubus_lib %s\nsock %s\nattempts %s\n' \
        "$GATEWAY_ROOT" "$OST_PID" "$V" "$vpid" "$UBUS_CLI" "$UBUS_LIB" "$OST_SOCK" "$*" >"$conf"
    rm -f "$results"
    # An app killed for its memory within 200 ms of its start fails "run": that is no error.
    if [ "$1" = alloc ]; then ost_call run "{\"appname\":\"$P\"}" >/dev/null; else run_app "$P"; fi
}
snapshot >"$GATEWAY_ROOT/before.snap"
rows="write_etc write_host_etc write_other write_status write_program read_mdm read_ids
kill_daemon kill_other ptrace mount settime reboot suid mknod"
[ -n "$UBUS_LIB" ] && rows="$rows call_other"
# shellcheck disable=SC2086
probe $rows
wait_for 20 grep -qx end "$results" || fail "probe did not finish: $(cat "$results" 2>/dev/null)"
for row in $rows; do
    line=$(grep "^$row " "$results") || fail "$row: no outcome"
    case "$line" in
    "$row denied "*) ;;
    *) fail "break-out $line" ;;
    esac
done
snapshot | diff "$GATEWAY_ROOT/before.snap" - || fail "the gateway changed"
# Its limits: the package asked for 32 MiB, the operator capped tasks at 16; open files and
# CPU weight as by default.
ppid=$(ost_field "$P" pid)
grep -q '^Max open files *256 *256 ' "/proc/$ppid/limits" || fail "open files: $(grep 'open files' "/proc/$ppid/limits")"
if [ -d "/sys/fs/cgroup/memory/ostrel/$P" ]; then
    limits="$(cat "/sys/fs/cgroup/memory/ostrel/$P/memory.limit_in_bytes" "/sys/fs/cgroup/pids/ostrel/$P/pids.max" \
        "/sys/fs/cgroup/cpu/ostrel/$P/cpu.shares" | tr '\n' ' ')"
    [ "$limits" = "33554432 16 1024 " ] || fail "limits of $P: $limits"
fi
kill -0 "$OST_PID" && [ "$(ost_field "$V" pid)" = "$vpid" ] || fail "daemon or $V lost"
[ ! -e /etc/probe ] || fail "host /etc written"
stop_app "$P"

# ---- bounded resources; each stop ends everything the app started.
probe fill_tmp
wait_for 20 grep -q '^tmp ' "$results" || fail "fill_tmp gave nothing"
n=$(awk '/^tmp / { print $2 }' "$results")
[ "$n" -le $((4 << 20)) ] && [ "$n" -ge $((3 << 20)) ] || fail "/tmp took $n bytes"
[ ! -e "$GATEWAY_ROOT/tmp/fill" ] || fail "the private /tmp reached the gateway's"
stop_app "$P"
wait_for 5 none_of "$P" || fail "$P left processes: $(left_of "$P")"

probe daemonize
wait_for 20 test -s "$GATEWAY_ROOT/quarn/apps/$P/data/daemon.pid" || fail "did not daemonize"
# shellcheck disable=SC2046 # pid and session
set -- $(cat "$GATEWAY_ROOT/quarn/apps/$P/data/daemon.pid")
[ "$2" != "$(ost_field "$P" pid)" ] || fail "daemon did not leave the app's session"
stop_app "$P"
wait_for 5 proc_gone "$1" || fail "a daemonized process survived stop"
wait_for 5 none_of "$P" || fail "$P left processes: $(left_of "$P")"

probe alloc
wait_for 20 grep -q 'alloc start' "$results" || fail "alloc did not start"
wait_for 20 field_is "$P" pid -1 || fail "1 GiB was allocated"
! grep -q 'alloc DONE' "$results" || fail "1 GiB was allocated"
kill -0 "$OST_PID" && [ "$(ost_field "$V" pid)" = "$vpid" ] || fail "the memory limit hit others"
allocs() { [ "$(grep -c 'alloc start' "$results")" -ge 2 ]; }
wait_for 15 allocs || fail "$P not restarted after its memory kill"
ost_call stop "{\"appname\":\"$P\"}" >/dev/null # it may be between two kills
wait_for 5 none_of "$P" || fail "$P left processes: $(left_of "$P")"

# Last of the probe's runs: the killed bomb's children are orphans; where the daemon cannot take
# them (under emulation) init reaps them, and until then they count against the task limit.
probe fork_bomb
wait_for 20 grep -q '^fork ' "$results" || fail "fork_bomb gave nothing"
# shellcheck disable=SC2046 # the words of the line
set -- $(grep '^fork ' "$results")
[ "$2" -lt 16 ] && [ "$3" = EAGAIN ] || fail "fork bomb: $*"
kill -0 "$OST_PID" || fail "the daemon died"
stop_app "$P"
wait_for 5 none_of "$P" || fail "fork bomb survived stop: $(left_of "$P")"


# ---- bus rights: an app publishes its own object only, and calls nothing of another app.
if [ -n "$UBUS_LIB" ]; then
    contain_pkg "$Q" "$GW_BIN/gwtestapp"
    contain_pkg "$S" "$GW_BIN/gwtestapp"
    contain_install "$Q"
    contain_install "$S"
    ost_set_mode "$Q" "obj $OST_SOCK quarnd.ostrel"
    ost_set_mode "$S" "obj $OST_SOCK $V"
    # Refused, they end at once: "run" fails.
    ost_call run "{\"appname\":\"$Q\"}" >/dev/null
    ost_call run "{\"appname\":\"$S\"}" >/dev/null
    wait_for 10 grep -q 'publish failed' "$(ost_app_dir "$Q")/calls.log" || fail "$Q published"
    wait_for 10 grep -q 'publish failed' "$(ost_app_dir "$S")/calls.log" || fail "$S published"
    ost_call postmsg "{\"appname\":\"$V\",\"message\":{\"again\":1}}" >/dev/null
    grep -q 'postmsg {"again":1}' "$(ost_app_dir "$V")/calls.log" || fail "$V lost its object"
fi

# ---- the well-behaved app keeps its ids and data across a restart, an update, a daemon restart
n=$(ost_starts "$V")
kill "$vpid"
wait_for 15 starts_ge "$V" $((n + 1)) || fail "$V not restarted"
VER=1.0.1 contain_pkg "$V" "$GW_BIN/gwtestapp"
contain_install "$V"
ost_set_mode "$V" "obj $OST_SOCK"
wait_for 15 starts_ge "$V" $((n + 2)) || fail "$V not started after its update"
ost_stop_daemon TERM
ost_start # "run" set V's start-at-boot switch
wait_for 15 starts_ge "$V" $((n + 3)) || fail "$V not started after the daemon's restart"
vpid=$(ost_field "$V" pid)
[ "$(uid_of "$vpid")" = "$vid" ] || fail "$V changed its id"
[ "$(contain_uid "$V")" = "$vid" ] || fail "user changed"

# ---- uninstall takes the identity and what came with it
rm "$GATEWAY_ROOT/quarn/apps/$V/files/mode" # the test's, not the package's
ost_expect_reply uninstall "{\"appname\":\"$V\"}" 0
wait_for 5 none_of "$V" || fail "$V runs after uninstall"
! grep -q "app_$V:" /etc/passwd /etc/group || fail "user of $V left"
[ ! -e "$acl" ] && [ ! -e "$GATEWAY_ROOT/quarn/apps/$V" ] || fail "files of $V left"
! grep -q "^$V " "$GATEWAY_ROOT/quarn/ostrel/app_ids" || fail "id of $V kept"
echo PASS
