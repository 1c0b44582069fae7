#!/bin/sh
# Access lists: a caller that is not root may see, call, publish, watch, listen and send as the
# access-list files of the broker's directory (-A) allow it by user or group name, and nothing
# more; a file that others may write is ignored. The same table holds for the system's broker
# and client (the system-library build).
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_bus.sh"
if [ ! -x "$GW_BIN/bus_testobj" ]; then
    echo "skipped: no bus_testobj in this build"
    exit 77
fi
if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root to act as nobody"
    exit 77
fi
gw_mkroot
T=$GATEWAY_ROOT
mkdir -p "$T/acl"
cat >"$T/acl/nobody.json" <<'ACL'
{
    "user": "nobody",
    "access": {
        "test.obj": { "methods": [ "echo", "whoami" ] },
        "test.any*": { "methods": [ "*" ] }
    },
    "publish": [ "test.pub", "test.own.*" ],
    "subscribe": [ "test.obj" ],
    "listen": [ "test.ev*" ],
    "send": [ "test.ev.out" ]
}
ACL
echo '{ "group": "nogroup", "access": { "test.grp": { "methods": [ "silent" ] } } }' \
    >"$T/acl/nogroup.json"
echo '{ "user": "nobody", "access": { "test.other": { "methods": [ "*" ] } } }' >"$T/acl/loose.json"
echo '{ "user": "nobody", "access": { "test.other": { "methods": [ "*" ] } } }' >"$T/acl/other.txt"
chmod 644 "$T/acl/nobody.json" "$T/acl/nogroup.json"
chmod 666 "$T/acl/loose.json"
bus_start -A "$T/acl"
gw_spawn "$T/obj.log" "$GW_BIN/bus_testobj" -s "$BUS_SOCK" -e test.bare test.obj test.other \
    test.anything test.grp
wait_log 20 "$T/obj.log" ready || fail "test objects not published"

# The client and the test object run as nobody from a copy it can reach.
N=$(bus_for_nobody "$GW_BIN/ubus" "$GW_BIN/bus_testobj")
cat >"$N/as-nobody" <<EOF2
#!/bin/sh
exec setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH=$N "\$@"
EOF2
printf '#!/bin/sh\nexec "%s/as-nobody" "%s/ubus" -s "%s" "$@"\n' "$N" "$N" "$BUS_SOCK" >"$N/ubus-nobody"
chmod 755 "$N/as-nobody" "$N/ubus-nobody"
UBUS=$N/ubus-nobody
tab=$(printf '\t')
run_table <<ROWS
list: what nobody may call, and the object without methods|0|test.anything\\ntest.bare\\ntest.grp\\ntest.obj||list
-v list: only the methods nobody may call|0|~'test.obj' @*\\n${tab}"echo":{"s":"String","n":"Integer","code":"Integer"}\\n${tab}"whoami":{}||-v list test.obj
call: an allowed method, with the caller's names|0|{"user":"nobody","group":"nogroup","object":"test.obj"}||-S call test.obj whoami
call: a method not in the list|250||Command failed: ubus call test.obj silent (Permission denied)|call test.obj silent
call: every method of a prefix|0|||call test.anything silent
call: by group|0|||call test.grp silent
call: the group allows no other method|250||Command failed: ubus call test.grp echo (Permission denied)|call test.grp echo
call: a file that others may write counts for nothing|252||Command failed: ubus call test.other silent (Not found)|call test.other silent
subscribe: allowed|0|||-t 1 subscribe test.obj
subscribe: not allowed, as if not there|255||Error while registering for event 'test.anything': Not found|-t 1 subscribe test.anything
listen: a pattern inside what is allowed|0|||-t 1 listen test.ev.in
listen: everything|255||Error while registering for event '*': Permission denied|-t 1 listen
send: allowed|0|||send test.ev.out
send: not allowed|6||Command failed: Permission denied|send test.ev.in
ROWS

# Publishing: allowed names and prefixes only.
for row in test.pub:0 test.own.x:0 test.nope:1 test.ownx:1; do
    set -- "${row%:*}" "${row#*:}"
    st=0
    "$N/as-nobody" "$N/bus_testobj" -s "$BUS_SOCK" "$1" >"$T/pub.out" 2>&1 &
    pid=$!
    wait_for 10 sh -c 'grep -q "ready\|Failed" "$1"' sh "$T/pub.out" || fail "publish $1: no answer"
    if grep -q ready "$T/pub.out"; then
        kill "$pid"
    else
        st=1
    fi
    wait "$pid" 2>/dev/null || true
    [ "$st" = "$2" ] || fail "publish $1 as nobody: $(cat "$T/pub.out")"
done
grep -q "loose.json" "$T/ubusd.log" || bus_is_system ||
    fail "the ignored file is not logged: $(cat "$T/ubusd.log")"
echo "bus acl: all passed"
