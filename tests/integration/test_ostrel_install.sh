# Install and uninstall through the real daemon, broker and client: a new package is registered
# stopped and not started; a reinstall over a running app runs it again with a new pid, over a
# stopped one keeps it stopped with its boot switch; uninstall of a running app is for good;
# the protected app and bad arguments are refused.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
id=$$
A=osia$id
P=$GATEWAY_ROOT/pkgs
INFO=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info
STATUS=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/status
DL=$GATEWAY_ROOT/tmp/ap-plugin.ipk
mkdir -p "$GATEWAY_ROOT/tmp" "$GATEWAY_ROOT/www"
. "$GW_TESTLIB/lib_install.sh"
mkpkg "$A" 1.0.0 "$GATEWAY_ROOT/www/a.ipk"
mkpkg "$A" 1.1.0 "$P/a11.ipk"
mkpkg "$A" 1.2.0 "$P/a12.ipk"
inst_httpd "$GATEWAY_ROOT/www"
port=$INST_PORT
ost_start

# ---- a new package from http: registered stopped, not enabled, not started
call install "{\"url\":\"http://127.0.0.1:$port/a.ipk\"}"
[ "$OST_RC" = 0 ] || fail "install status $OST_RC: $r"
[ "$r" = "{\"result\":0,\"name\":\"$A\",\"version\":\"1.0.0\"}" ] || fail "install reply: $r"
[ ! -e "$DL" ] || fail "download left in /tmp"
[ "$(ost_field "$A" status)" = stopped ] && [ "$(ost_field "$A" pid)" = -1 ] ||
    fail "new app state: $(ost_call list)"
[ "$(ost_field "$A" vendor)" = "Vendor 1.0.0" ] || fail "vendor: $(ost_call list)"
# Installed over the bus, not enabled: the switch says so, and a restart keeps it off.
grep -q '^Disable: 1$' "$INFO/$A.control" || fail "install did not write its boot switch"
[ "$(ost_field "$A" installtime)" != "1970-01-01 08:00:00" ] || fail "no install time"
ost_set_mode "$A" "long 60"
sleep 1
[ "$(ost_starts "$A")" = 0 ] || fail "a new app was started"

# ---- reinstall over the running app: runs again with a new pid and a new install time
ost_expect_reply run "{\"appname\":\"$A\"}" 0
pid1=$(ost_field "$A" pid)
t1=$(ost_field "$A" installtime)
sleep 1 # the install time has a resolution of one second
call install "{\"url\":\"$P/a11.ipk\"}"
[ "$r" = "{\"result\":0,\"name\":\"$A\",\"version\":\"1.1.0\"}" ] || fail "reinstall reply: $r"
[ -f "$P/a11.ipk" ] || fail "the local package file was deleted"
wait_for 10 field_gt "$A" pid 0 || fail "not running again after the reinstall"
pid2=$(ost_field "$A" pid)
[ "$pid2" != "$pid1" ] || fail "same pid after the reinstall"
wait_for 5 proc_gone "$pid1" || fail "old process survived the reinstall"
[ "$(ost_field "$A" version)" = 1.1.0 ] && [ "$(ost_field "$A" vendor)" = "Vendor 1.1.0" ] ||
    fail "record not updated: $(ost_call list)"
t2=$(ost_field "$A" installtime)
[ "$t2" != "$t1" ] || fail "install time not refreshed ($t1)"
want=$(awk -v p="Package: $A" '$0 == p { s = 1 } s && /^Installed-Time:/ { print $2; exit }' "$STATUS")
python3 -c "import sys, datetime as d; t = d.datetime.utcfromtimestamp($want + 28800); sys.exit(t.strftime('%Y-%m-%d %H:%M:%S') != '$t2')" ||
    fail "install time $t2 is not the package tool's $want"

# ---- reinstall over the stopped app: stays stopped, keeps halt and its boot switch
ost_expect_reply stop "{\"appname\":\"$A\"}" 0
wait_for 5 proc_gone "$pid2" || fail "stop did not end the app"
grep -q '^Disable: 1' "$INFO/$A.control" || fail "stop did not clear the boot switch"
n=$(ost_starts "$A")
call install "{\"url\":\"$P/a12.ipk\"}"
[ "$(json_get "$r" "d['result']")" = 0 ] || fail "reinstall over a stopped app: $r"
[ "$(ost_field "$A" status)" = stopped ] && [ "$(ost_field "$A" halt)" = true ] ||
    fail "stopped app state after the reinstall: $(ost_call list)"
grep -q '^Disable: 1' "$INFO/$A.control" || fail "reinstall lost the boot switch"
[ "$(ost_field "$A" version)" = 1.2.0 ] || fail "version after the reinstall"
sleep 1
[ "$(ost_starts "$A")" = "$n" ] || fail "a stopped app was started by the reinstall"

# ---- uninstall of a running app: no respawn, gone from the list and the package tool
ost_expect_reply run "{\"appname\":\"$A\"}" 0
pid3=$(ost_field "$A" pid)
ost_expect_reply uninstall "{\"appname\":\"$A\"}" 0
wait_for 5 proc_gone "$pid3" || fail "uninstalled app still runs"
[ "$(ost_call list)" = '{"quarnd.ostrel":[]}' ] || fail "list after uninstall: $(ost_call list)"
[ -z "$("$GATEWAY_ROOT/quarn/bin/opkg" list)" ] || fail "package tool still lists it"
[ ! -e "$GATEWAY_ROOT/quarn/apps/$A/files/$A" ] && [ ! -e "$INFO/$A.control" ] || fail "files left"
# The files the app wrote itself (its data) go with its directory.
[ ! -e "$GATEWAY_ROOT/quarn/apps/$A" ] || fail "app directory left: $(ls -R "$GATEWAY_ROOT/quarn/apps/$A")"
sleep 6 # past the respawn delay: an armed restart would have happened by now
! pgrep -f "^$A\$" >/dev/null || fail "uninstalled app was restarted"
ost_expect_reply uninstall "{\"appname\":\"$A\"}" -1 "$A not installed"

# ---- the protected app is never uninstalled, under either name
mkpkg nwardclt 1.0.0 "$P/nw.ipk"
call install "{\"url\":\"$P/nw.ipk\"}"
[ "$(json_get "$r" "d['result']")" = 0 ] || fail "install nwardclt: $r"
ost_set_mode nwardclt "long 60"
ost_expect_reply run '{"appname":"nWardAP"}' 0
npid=$(ost_field nWardAP pid)
ost_expect_reply uninstall '{"appname":"nwardclt"}' -1 "uninstall not allowed"
ost_expect_reply uninstall '{"appname":"nWardAP"}' -1 "uninstall not allowed"
[ "$(ost_field nWardAP pid)" = "$npid" ] && ! proc_gone "$npid" || fail "nwardclt was stopped"
[ -s "$(ost_app_dir nwardclt)/nwardclt" ] || fail "nwardclt files removed"
ost_expect_reply stop '{"appname":"nWardAP"}' 0

# ---- bad arguments change nothing
before=$(ost_call list)
ost_expect_reply uninstall '{"appname":""}' -1 " not installed"
ost_expect_reply uninstall '{}' -1 "invalid argument"
ost_expect_reply uninstall '{"appname":1}' -1 "invalid argument"
ost_expect_reply install '{}' -1 "invalid argument"
ost_expect_reply install '{"url":1}' -1 "invalid argument"
ost_expect_reply install '{"url":""}' -1 "invalid url"
ost_expect_reply install "{\"url\":\"ftp://127.0.0.1:$port/a.ipk\"}" -1 "invalid ipk"
ost_expect_reply install '{"url":"pkgs/a11.ipk"}' -1 "invalid ipk"
ost_expect_reply install "{\"url\":\"$P/none.ipk\"}" -1 "invalid ipk"
long=/$(python3 -c 'print("d/" * 127)')x.ipk
ost_expect_reply install "{\"url\":\"$long\"}" -1 "invalid ipk"
[ "$(ost_call list)" = "$before" ] || fail "a refused call changed the registry"
[ -z "$(ls "$GATEWAY_ROOT/tmp")" ] || fail "left in /tmp: $(ls "$GATEWAY_ROOT/tmp")"
echo PASS
