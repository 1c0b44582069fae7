# Broken and malicious packages through the daemon's "install", downloaded from httpd, with GNU
# tar and with busybox tar: each row gets its reply, and leaves the registry, the package root
# and every file outside it as they were, with no download and no extraction directory left.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
inst_dirs tar
O=$GATEWAY_ROOT/outside
mkdir -p "$O"
echo victim >"$O/victim"

# One installed app, so that "unchanged" covers an existing record and its files too.
K=osik$id
mkpkg "$K" 1.0.0 "$GATEWAY_ROOT/pkgs/k.ipk"

# Rows: FILE|MKIPK OPTIONS|FAILREASON. Options are split on blanks; a name with blanks or
# control characters is given through NAME_<file>.
ctl=$(printf 'osi\001x')
tab=$(printf 'osi\tx')
rows="notgz|-G|invalid ipk
noctl|-C|invalid ipk
empty|-e|invalid ipk
noarch|-a -|invalid arch: ??, should be $OST_ARCH
allarch|-a all|invalid arch: all, should be $OST_ARCH
otharch|-a otherarch|invalid arch: otherarch, should be $OST_ARCH
nover|-v -|invalid name/version
n_empty||invalid name/version
n_dot|-n .|invalid name/version
n_dotdot|-n ..|invalid name/version
n_slash|-n osi/x|invalid name/version
n_up|-n ../osix|invalid name/version
n_dash|-n -osix|invalid name/version
n_blank||invalid name/version
n_tab||invalid name/version
n_ctl||invalid name/version"
for where in outer control; do
    rows="$rows
${where}_abs|-a otherarch -w $where -E abs:$O/abs|invalid arch: otherarch, should be $OST_ARCH
${where}_dd|-a otherarch -w $where -E dotdot:osidd$id|invalid arch: otherarch, should be $OST_ARCH
${where}_sym|-a otherarch -w $where -E symlink:$O|invalid arch: otherarch, should be $OST_ARCH
${where}_hl|-a otherarch -w $where -E hardlink:$O/victim|invalid arch: otherarch, should be $OST_ARCH"
done
# The daemon refuses these from the data archive's headers, before the package tool runs.
rows="$rows
data_abs|-w data -E abs:$O/abs|invalid ipk: absolute member name
data_dd|-w data -E dotdot:osidd$id|invalid ipk: '..' in a member name
data_sym|-w data -E symlink:$O|invalid ipk: member outside the app directory
data_hl|-w data -E hardlink:$O/victim|invalid ipk: hard link member"

printf '%s\n' "$rows" | while IFS='|' read -r file opts reason; do
    case $file in
    n_empty) set -- -n "" ;;
    n_blank) set -- -n "osi x" ;;
    n_tab) set -- -n "$tab" ;;
    n_ctl) set -- -n "$ctl" ;;
    *) set -- ;;
    esac
    # shellcheck disable=SC2086
    mkpkg "osih$id" 1.0.0 "$W/$file.ipk" $opts "$@"
done

# Names, types, sizes, links and times; directories by name and type only (their times follow
# every file made and removed inside).
snapshot_tree() {
    find "$@" \( -type d -printf '%p d\n' \) -o -printf '%p %y %s %n %T@ %l\n' | sort
}
# Everything but the package root, the served packages and the logs.
snapshot_outside() {
    (cd "$GATEWAY_ROOT" && snapshot_tree . \( -path ./quarn/apps -o -path ./www -o -name '*.log' \
        -o -name reply \) -prune -o)
}
snapshot_root() { (cd "$GATEWAY_ROOT/quarn/apps" && snapshot_tree .); }

run_table() { # run_table FLAVOUR
    printf '%s\n' "$rows" | while IFS='|' read -r file opts reason; do
        call install "{\"url\":\"http://127.0.0.1:$INST_PORT/$file.ipk\"}"
        [ "$(json_get "$r" "d.get('result')")" = -1 ] || fail "$1 $file: result in $r"
        [ "$(json_get "$r" "d.get('failreason')")" = "$reason" ] ||
            fail "$1 $file: reply $r, want '$reason'"
        [ "$(ost_call list)" = "$list0" ] || fail "$1 $file: registry changed: $(ost_call list)"
        [ "$(snapshot_root)" = "$root0" ] || fail "$1 $file: package root changed"
        [ "$(snapshot_outside)" = "$outside0" ] ||
            fail "$1 $file: files outside changed: $(snapshot_outside)"
        [ "$(cat "$O/victim")" = victim ] || fail "$1 $file: the victim was written"
    done
}

inst_httpd "$W"
for flavour in gnu busybox; do
    [ $flavour = gnu ] || ost_stop_daemon TERM
    inst_start $flavour
    if [ $flavour = gnu ]; then
        call install "{\"url\":\"$GATEWAY_ROOT/pkgs/k.ipk\"}"
        [ "$(json_get "$r" "d['result']")" = 0 ] || fail "install $K: $r"
        # Its boot switch off, so that the second daemon leaves it stopped.
        ost_call stop "{\"appname\":\"$K\"}" >/dev/null
    fi
    list0=$(ost_call list)
    root0=$(snapshot_root)
    outside0=$(snapshot_outside)
    run_table $flavour
done

# A reply that names the package even without a version.
call install "{\"url\":\"http://127.0.0.1:$INST_PORT/nover.ipk\"}"
[ "$(json_get "$r" "d.get('name')")" = "osih$id" ] && [ "$(json_get "$r" "'version' in d")" = false ] ||
    fail "reply without a version: $r"

[ -z "$(ls "$GATEWAY_ROOT/tmp")" ] || fail "left in /tmp: $(ls "$GATEWAY_ROOT/tmp")"
echo PASS
