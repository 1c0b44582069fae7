# The apps half of the demo (sourced by scripts/demo.sh after lib.sh): the sample app goes
# through install, run, list, a message to its own object, stop and uninstall, each one a
# call of the app daemon's bus object as a gateway's web page or cloud agent makes it.

# json EXPR: evaluates a Python expression on the reply $R parsed as `d`.
json() { json_get "$R" "$1"; }

# call METHOD JSON: shows the call and its answer; the answer in R, the status in RC.
call() {
    say "\$ ubus call quarnd.ostrel $1 '$2'"
    RC=0
    R=$("$UBUS" -S -t 30 call quarnd.ostrel "$1" "$2" 2>&1) || RC=$?
    say "  ${R:-(no answer)}"
}

# expect_result TEXT: the last call succeeded with "result":0.
expect_result() {
    [ "$RC" = 0 ] && [ "$(json "d.get('result')" 2>/dev/null)" = 0 ] || fail "$1 (status $RC)"
    ok "$1"
}

app_entry() {
    R=$("$UBUS" -S call quarnd.ostrel list 2>/dev/null) || return 1
    json "[a for a in d['quarnd.ostrel'] if a['name'] == '$APP'][0]['$1']" 2>/dev/null
}
app_is() { [ "$(app_entry "$1")" = "$2" ]; }
app_object_up() { "$UBUS" list "$APP"; }
proc_gone() {
    [ ! -r "/proc/$1/stat" ] && return 0
    case $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) in '' | Z | X) return 0 ;; esac
    return 1
}

apps_walk() {
    step "the apps: install the sample app from the server"
    call install "{\"url\":\"http://127.0.0.1:$PORT/app.ipk\"}"
    expect_result "installed $(json "d.get('name')") $(json "d.get('version')")"
    check "registered and listed as stopped" app_is status stopped
    check "httpd served the package" has "$ROOT/httpd.log" "url:/app.ipk"
    check "its files are under /quarn/apps/$APP" test -x "$ROOT/quarn/apps/$APP/files/$APP"

    step "the apps: run it"
    call run "{\"appname\":\"$APP\"}"
    expect_result "ostrel started it"
    wait_until 20 "waiting for the app to publish its object $APP" app_object_up
    ok "object $APP is on the bus"

    step "the apps: list"
    call list '{}'
    pid=$(app_entry pid) || fail "the list has no entry for $APP"
    check "$APP $(app_entry version) is running as pid $pid" app_is status running
    check "the process $pid is alive" kill -0 "$pid"

    step "the apps: a message to the app's own object"
    call postmsg "{\"appname\":\"$APP\",\"message\":{\"greeting\":\"hello\",\"n\":7}}"
    [ "$RC" = 0 ] || fail "postmsg (status $RC)"
    [ "$(json "d.get('got')")" = '{"greeting": "hello", "n": 7}' ] ||
        fail "the answer does not carry the message"
    ok "$APP answered from its object \"$(json "d.get('object')")\" with the message it got"

    step "the apps: stop it"
    call stop "{\"appname\":\"$APP\"}"
    expect_result "ostrel stopped it"
    wait_until 10 "waiting for pid $pid to end" proc_gone "$pid"
    check "pid $pid ended, listed as stopped" app_is status stopped

    step "the apps: uninstall it"
    call uninstall "{\"appname\":\"$APP\"}"
    expect_result "ostrel removed it"
    R=$("$UBUS" -S call quarnd.ostrel list) || fail "list (status $?)"
    check "the list is empty again: $R" test "$R" = '{"quarnd.ostrel":[]}'
    check "its files are gone" test ! -e "$ROOT/quarn/apps/$APP/files/$APP"
    headline "apps: $APP installed from httpd, ran as pid $pid, answered a message on its own" \
        "object, stopped and uninstalled"
}
