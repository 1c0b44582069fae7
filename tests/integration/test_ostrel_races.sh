# Racing calls from one client, sent back to back without waiting (the daemon under ASan in the
# native build): "run" then "uninstall" of the same app, "run" then "stop", "install" over an
# app together with its "run". Every pair is answered, the daemon stays up, and afterwards the
# registry, the package tool and the app processes agree.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
ROUNDS=${ROUNDS:-15}
P=$GATEWAY_ROOT/pkgs
mkdir -p "$GATEWAY_ROOT/tmp"
U=orau$id   # run/uninstall
S=oras$id   # run/stop
I=orai$id   # install over/run
mkpkg "$U" 1.0.0 "$P/u.ipk"
mkpkg "$S" 1.0.0 "$P/s.ipk"
mkpkg "$I" 1.0.0 "$P/i1.ipk"
mkpkg "$I" 2.0.0 "$P/i2.ipk"
ost_start

# pair METHOD JSON METHOD JSON: both calls at once; line N of $GATEWAY_ROOT/pair.out answers call N.
pair() {
    "$GW_BIN/ostrel_pair" "$OST_SOCK" "$@" >"$GATEWAY_ROOT/pair.out" ||
        fail "calls not answered: $* -> $(cat "$GATEWAY_ROOT/pair.out")"
}
answer() { sed -n "${1}p" "$GATEWAY_ROOT/pair.out" | cut -d' ' -f3-; }
result_of() { json_get "$(answer "$1")" "d['result']"; }

exe() { echo "$GATEWAY_ROOT/quarn/apps/$1/files/$1"; }
# processes that run the app's executable (or an emulator that runs it)
copies() {
    python3 -c '
import os, sys
path = os.path.realpath(sys.argv[1])
n = 0
for p in os.listdir("/proc"):
    try:
        args = open("/proc/%s/cmdline" % p, "rb").read().split(b"\0")[:2]
        exe = os.readlink("/proc/%s/exe" % p)
    except (OSError, ValueError):
        continue
    n += exe == path or path.encode() in args[1:]
print(n)' "$(exe "$1")"
}

install_ok() {
    call install "{\"url\":\"$1\"}"
    [ "$(json_get "$r" "d['result']")" = 0 ] || fail "install $1: $r"
}

alive() { kill -0 "$OST_PID" 2>/dev/null || fail "daemon gone: $(tail -5 "$GATEWAY_ROOT/ostrel.log")"; }

i=0
while [ $i -lt "$ROUNDS" ]; do
    i=$((i + 1))
    # ---- run, then uninstall: the queued start must not outlive the record
    install_ok "$P/u.ipk"
    ost_set_mode "$U" "long 60"
    pair run "{\"appname\":\"$U\"}" uninstall "{\"appname\":\"$U\"}"
    [ "$(result_of 2)" = 0 ] || fail "round $i: uninstall answered $(answer 2)"
    alive
    [ "$(json_get "$(ost_call list)" "[a['name'] for a in d['quarnd.ostrel'] if a['name'] == '$U']")" = "[]" ] ||
        fail "round $i: $U still registered"
    [ "$(copies "$U")" = 0 ] || fail "round $i: $U runs after its uninstall"
    "$GATEWAY_ROOT/quarn/bin/opkg" info "$U" | grep -q . && fail "round $i: package tool still knows $U"

    # ---- run, then stop: the stop wins, whether the task had started or not
    [ $i = 1 ] && install_ok "$P/s.ipk" && ost_set_mode "$S" "long 60"
    pair run "{\"appname\":\"$S\"}" stop "{\"appname\":\"$S\"}"
    [ "$(result_of 2)" = 0 ] || fail "round $i: stop answered $(answer 2)"
    [ "$(ost_field "$S" pid)" = -1 ] || fail "round $i: $S pid $(ost_field "$S" pid) after stop"
    [ "$(ost_field "$S" status)" = stopped ] || fail "round $i: $S not stopped"
    [ "$(ost_field "$S" halt)" = true ] || fail "round $i: $S not halted"
    grep -q '^Disable: 1' "$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info/$S.control" ||
        fail "round $i: $S still starts at boot"

    # ---- install over the app together with its run: the new files run, once
    v=$(( i % 2 + 1 ))
    [ $i = 1 ] && install_ok "$P/i2.ipk"
    ost_set_mode "$I" "long 60"
    pair install "{\"url\":\"$P/i$v.ipk\"}" run "{\"appname\":\"$I\"}"
    [ "$(result_of 1)" = 0 ] || fail "round $i: install answered $(answer 1)"
    [ "$(ost_field "$I" version)" = "$v.0.0" ] || fail "round $i: $I version $(ost_field "$I" version)"
    "$GATEWAY_ROOT/quarn/bin/opkg" info "$I" | grep -q "^Version: $v.0.0" ||
        fail "round $i: package tool holds another version of $I"
    ost_set_mode "$I" "long 60"
    wait_for 10 field_gt "$I" pid 0 || fail "round $i: $I not running after install and run"
    [ "$(copies "$I")" = 1 ] || fail "round $i: $(copies "$I") copies of $I"
done

# Whatever the stops planned, nothing of S starts again.
n=$(ost_starts "$S")
sleep 6
[ "$(ost_starts "$S")" = "$n" ] || fail "$S started again after its stop"
[ "$(copies "$S")" = 0 ] || fail "$S runs after its stop"
alive
! grep -q AddressSanitizer "$GATEWAY_ROOT/ostrel.log" || fail "sanitizer report in the log"
echo PASS
