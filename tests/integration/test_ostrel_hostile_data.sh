# Packages whose data archive reaches out of the app's own directory, through the real daemon's
# "install", by URL and by local path, with GNU tar and with busybox tar: each row is refused
# with its reason and leaves the reply's name, the registry, the package tool's status, the
# whole gateway root and a canary directory outside it as they were. A sound app with nested
# directories and links inside it installs and uninstalls cleanly; a name whose executable path
# cannot fit is refused before the package tool runs; the start-up scan refuses preinstalled
# hostile packages alike; and "stop", "uninstall", the app's own end and the daemon's end leave
# no process that an app started.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
inst_dirs tar
C=$GATEWAY_ROOT.canary
mkdir -p "$C"
# The canary goes too, then gw_cleanup with the test's status (set -e would end the trap at
# the status's "(exit ...)" when it is not 0).
trap 'rc=$?; rm -rf "$C"; set +e; (exit $rc); gw_cleanup' EXIT INT TERM
echo canary >"$C/victim"
STATUS=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/status

K=osdk$id # installed first: the app that hostile packages reach for
H=osdh$id # the name of every hostile package
mkpkg "$K" 1.0.0 "$GATEWAY_ROOT/pkgs/k.ipk"

hostile_pkg() { # hostile_pkg KIND NAME OUT [ARG]
    python3 "$GW_FIXTURES/ipk/mkhostile.py" "$1" "$2" "$OST_ARCH" "$3" ${4:+"$4"} ||
        fail "mkhostile $1"
}

# Rows: FILE|KIND|ARG|FAILREASON (a shell pattern). From the package root, ../../.. is the
# directory that holds the gateway root and the canary.
cn=${C##*/}
rows="abs|abs|$C/abs|invalid ipk: absolute member name
dotdot|dotdot|../../$cn/pwned|invalid ipk: '..' in a member name
otherapp|other_app|$K|invalid ipk: member in another app's directory
state|state||invalid ipk: member in the package tool's state
forged|forged_list|$K|invalid ipk: member in the package tool's state
top|top_file||invalid ipk: member outside the app directory
paxpath|pax_path||invalid ipk: member outside the app directory
linkabs|link_abs|$C|invalid ipk: symbolic link with an absolute target
linkup|link_up|../../$cn|invalid ipk: symbolic link leaving the app directory
linkbeneath|link_beneath||invalid ipk: member beneath a symbolic link
hardlink|hardlink||invalid ipk: hard link member
fifo|fifo||invalid ipk: device or FIFO member
chardev|chardev||invalid ipk: device or FIFO member
twodata|two_data||invalid ipk: two data archives
noexec|no_exec||invalid ipk: no executable $H/files/$H
bomb|bomb|1024|invalid ipk: data *
padded|padded|1024|invalid ipk: package unpacks to more than 20 MiB"
printf '%s\n' "$rows" | while IFS='|' read -r file kind arg reason; do
    hostile_pkg "$kind" "$H" "$W/$file.ipk" "$arg"
done

# Names, types, sizes, link counts and targets of the whole root and of the canary; times of
# files only (those of directories follow what is made and removed inside). Logs, the last
# reply and the served packages' directory listing itself change with every call.
snapshot() {
    for top in "$GATEWAY_ROOT" "$C"; do
        (cd "$top" && find . \( -name '*.log' -o -name reply -o -name ostrel.out \) -prune -o \
            \( -type d -printf "$top %p d\n" \) -o -printf "$top %p %y %s %n %T@ %l\n") | sort
    done
    cat "$C/victim"
}

snapshot_diff() { # snapshot_diff BEFORE: what changed since
    printf '%s\n' "$1" >"$GATEWAY_ROOT.a"
    snapshot >"$GATEWAY_ROOT.b"
    diff "$GATEWAY_ROOT.a" "$GATEWAY_ROOT.b" || true
    rm -f "$GATEWAY_ROOT.a" "$GATEWAY_ROOT.b"
}

expect_refused() { # expect_refused WHAT REASON NAME
    got=$(json_get "$r" "d.get('failreason')")
    [ "$(json_get "$r" "d.get('result')")" = -1 ] || fail "$1: result in $r"
    # shellcheck disable=SC2254
    case $got in $2) ;; *) fail "$1: reply $r, want '$2'" ;; esac
    [ "$(json_get "$r" "d.get('name')")" = "$3" ] || fail "$1: name in $r, want '$3'"
    [ "$(ost_call list)" = "$list0" ] || fail "$1: registry changed: $(ost_call list)"
    [ "$(cat "$STATUS")" = "$status0" ] || fail "$1: package tool's status changed"
    [ "$(snapshot)" = "$snap0" ] || fail "$1: files changed: $(snapshot_diff "$snap0")"
}

run_table() { # run_table FLAVOUR
    list0=$(ost_call list)
    status0=$(cat "$STATUS")
    snap0=$(snapshot)
    printf '%s\n' "$rows" | while IFS='|' read -r file kind arg reason; do
        name=$H
        [ "$kind" = padded ] && name=null # refused before its control file is read
        call install "{\"url\":\"http://127.0.0.1:$INST_PORT/$file.ipk\"}"
        expect_refused "$1 $file by URL" "$reason" "$name"
        call install "{\"url\":\"$W/$file.ipk\"}"
        expect_refused "$1 $file by path" "$reason" "$name"
    done
}

# A sound app: nested directories, links within it (one climbing back to its bin/), installed
# and uninstalled with nothing left behind.
IDS=$GATEWAY_ROOT/quarn/ostrel/app_ids
sound_app() { # sound_app NAME
    hostile_pkg legit "$1" "$W/$1.ipk"
    snap=$(snapshot)
    status=$(cat "$STATUS")
    accounts=$(cat "$GATEWAY_ROOT/etc/passwd" "$GATEWAY_ROOT/etc/group" "$IDS" 2>/dev/null || true)
    call install "{\"url\":\"http://127.0.0.1:$INST_PORT/$1.ipk\"}"
    [ "$(json_get "$r" "d.get('result')")" = 0 ] || fail "sound app $1: $r"
    a=$GATEWAY_ROOT/quarn/apps/$1
    [ "$(readlink "$a/bin/run")" = "../files/$1" ] && [ -s "$a/files/lib/libx.so" ] &&
        [ -d "$a/files/lib/sub/deep/up/" ] || fail "sound app $1 not installed as packed"
    [ "$(cat "$C/victim")" = canary ] || fail "sound app $1 reached the canary"
    ost_expect_reply uninstall "{\"appname\":\"$1\"}" 0
    [ ! -e "$a" ] || fail "sound app $1 left files"
    [ "$(cat "$STATUS")" = "$status" ] || fail "sound app $1 left its status"
    # The status file, the app's user and group entries and the daemon's record of app ids are
    # rewritten: their content is compared apart.
    [ "$(cat "$GATEWAY_ROOT/etc/passwd" "$GATEWAY_ROOT/etc/group" "$IDS")" = "$accounts" ] ||
        fail "sound app $1 left its user, group or id"
    rewritten='./quarn/apps/quarn/apps/opkg/status |./etc/passwd |./etc/group |./quarn/ostrel/app_ids '
    [ "$(snapshot | grep -Ev " ($rewritten)")" = "$(printf '%s\n' "$snap" | grep -Ev " ($rewritten)")" ] ||
        fail "sound app $1 left files: $(snapshot_diff "$snap")"
}

# The app starts a child and records both pids; after WHAT, neither may be left.
P=osdp$id
A=$GATEWAY_ROOT/quarn/apps/$P/data
printf '#!/bin/sh\nsleep 120 &\necho $$ $! >%s/pids\nexec sleep 121\n' "$A" >"$GATEWAY_ROOT/parent.sh"
mkpkg "$P" 1.0.0 "$GATEWAY_ROOT/pkgs/p.ipk" -x "$GATEWAY_ROOT/parent.sh"
start_parent() {
    rm -f "$A/pids"
    ost_expect_reply run "{\"appname\":\"$P\"}" 0
    wait_for 10 test -s "$A/pids" || fail "$P did not start its child"
    pids=$(cat "$A/pids")
}
expect_gone() { # expect_gone WHAT
    for p in $pids; do
        wait_for 5 proc_gone "$p" || fail "a process of $P survived $1 ($p)"
    done
}

ipks_consumed() { [ -z "$(ls "$GATEWAY_ROOT/quarn/ipks")" ]; }

inst_httpd "$W"
ost_start
for pkg in k p; do
    call install "{\"url\":\"$GATEWAY_ROOT/pkgs/$pkg.ipk\"}"
    [ "$(json_get "$r" "d['result']")" = 0 ] || fail "install $pkg: $r"
done
# Its boot switch off, so that the next daemons leave it stopped.
ost_call stop "{\"appname\":\"$K\"}" >/dev/null
start_parent
ost_expect_reply stop "{\"appname\":\"$P\"}" 0
expect_gone stop
# The app dies on its own: its child goes with it, before the restart 5 s later.
start_parent
rm -f "$A/pids"
kill -KILL "${pids%% *}"
expect_gone "its own end"
wait_for 10 test -s "$A/pids" || fail "$P not restarted"
pids=$(cat "$A/pids")
ost_expect_reply stop "{\"appname\":\"$P\"}" 0
expect_gone "stop after a restart"
start_parent
ost_stop_daemon TERM
expect_gone "the daemon's end"

for flavour in gnu busybox; do
    if [ $flavour = busybox ]; then
        ost_stop_daemon TERM
        # The start-up scan looks into preinstalled packages the same way.
        mkdir -p "$GATEWAY_ROOT/quarn/ipks"
        for file in state linkabs padded; do cp "$W/$file.ipk" "$GATEWAY_ROOT/quarn/ipks/"; done
        status0=$(cat "$STATUS")
        inst_start busybox
        # The object is published before the scan: each file goes once it was looked at.
        wait_for 30 ipks_consumed || fail "preinstalled packages not consumed"
        [ "$(cat "$STATUS")" = "$status0" ] && [ ! -e "$GATEWAY_ROOT/quarn/apps/$H" ] &&
            ! ost_call list | grep -q "$H" || fail "a hostile preinstalled package was installed"
        [ "$(grep -c 'invalid ipk: ' "$GATEWAY_ROOT/ostrel.log")" = 3 ] ||
            fail "preinstalled packages refused without their reasons: $(cat "$GATEWAY_ROOT/ostrel.log")"
    else
        # The run left its boot switch on: the new daemon starts it.
        rm -f "$A/pids"
        ost_start
        wait_for 10 test -s "$A/pids" || fail "$P not started at boot"
        pids=$(cat "$A/pids")
        ost_expect_reply stop "{\"appname\":\"$P\"}" 0
        expect_gone "stop after its start at boot"
    fi
    run_table $flavour
    sound_app "osds$flavour$id"
done

start_parent
ost_expect_reply uninstall "{\"appname\":\"$P\"}" 0
expect_gone uninstall

# A name of 23 characters: its executable's path cannot fit, so it is refused before the
# package tool runs, and nothing of it is left.
N23=osd$(printf '%020d' "$id" | cut -c1-20)
mkpkg "$N23" 1.0.0 "$W/n23.ipk"
list0=$(ost_call list)
status0=$(cat "$STATUS")
snap0=$(snapshot)
call install "{\"url\":\"http://127.0.0.1:$INST_PORT/n23.ipk\"}"
expect_refused "23 characters" "invalid name/version" "$N23"
echo PASS
