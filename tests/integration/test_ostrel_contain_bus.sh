# The bus access lists that the daemon writes for its apps, read by the real broker and by the
# project's: the same table of publish, call, list and send attempts gets the same answers from
# both. The project's broker takes its part once it reads access lists (its usage says so).
# Each broker's run is this script with the broker's name, in a mount namespace of its own.
if [ $# -eq 0 ]; then
    . "$GW_TESTLIB/lib.sh"
    . "$GW_TESTLIB/lib_contain.sh"
    [ -x "$REALBUS/sbin/ubusd" ] || { echo "no real broker at $REALBUS: nothing to compare"; exit 0; }
    real=$(sh "$0" real) || fail "real broker: $real"
    [ "$real" = "$(cat "$GW_FIXTURES/apps/contain_bus.expected")" ] ||
        fail "real broker's answers: $(printf '%s\n' "$real" | diff "$GW_FIXTURES/apps/contain_bus.expected" - || true)"
    if "$GW_BIN/ubusd" -h 2>&1 | grep -q 'access lists are not used'; then
        echo "the project's broker reads no access lists yet: its run is left out"
        exit 0
    fi
    ours=$(sh "$0" project) || fail "project broker: $ours"
    [ "$ours" = "$real" ] || fail "the brokers differ: $(printf '%s\n' "$ours" | diff "$GW_FIXTURES/apps/contain_bus.expected" - || true)"
    exit 0
fi
if [ -z "${OST_CONTAIN_NS:-}" ]; then
    OST_CONTAIN_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
. "$GW_TESTLIB/lib_contain.sh"

A=oba$$ B=obb$$ Q=obq$$
# table BROKER: runs the rows against BROKER (real or project) and prints "row status" lines.
table() {
    contain_setup "$1"
    for app in "$A" "$B" "$Q"; do contain_pkg "$app" "$GW_BIN/gwtestapp"; done
    ost_start
    for app in "$A" "$B" "$Q"; do contain_install "$app"; done
    ost_set_mode "$A" "obj $OST_SOCK"
    ost_set_mode "$B" "obj $OST_SOCK"
    ost_set_mode "$Q" "obj $OST_SOCK quarnd.ostrel"
    for app in "$A" "$B" "$Q"; do ost_call run "{\"appname\":\"$app\"}" >/dev/null; done
    for app in "$A" "$B" "$Q"; do
        wait_for 10 grep -q 'publish' "$(ost_app_dir "$app")/calls.log" || fail "$app: no answer"
    done
    for app in "$A" "$B" "$Q"; do echo "publish_$app $(tail -n 1 "$(ost_app_dir "$app")/calls.log")"; done
    # shellcheck disable=SC2317 # called through row
    cli() { env LD_LIBRARY_PATH="$UBUS_LIB" "$UBUS_CLI" -s "$OST_SOCK" -S -t 2 "$@"; }
    # shellcheck disable=SC2317 # called through row
    as_a() {
        setpriv --reuid "$(contain_uid "$A")" --regid "$(contain_uid "$A")" --clear-groups \
            env LD_LIBRARY_PATH="$UBUS_LIB" "$UBUS_CLI" -s "$OST_SOCK" -S -t 2 "$@"
    }
    row() { # row NAME CMD...
        name=$1; shift
        rc=0; out=$("$@" 2>/dev/null) || rc=$?
        echo "$name $rc${out:+ $(printf '%s' "$out" | tr '\n' ' ')}"
    }
    row call_own as_a call "$A" getstats
    row call_other as_a call "$B" getstats
    row call_daemon as_a call quarnd.ostrel list
    row list as_a list
    row send as_a send ev '{}'
    row root_call cli call "$B" getstats
}

table "$1" | sed "s/$A/A/g; s/$B/B/g; s/$Q/Q/g"

