# "install" from addresses, with GNU wget and busybox wget: a good package from httpd and from a
# server that announces no size, a 404, a closed port, the size forms of the probe, and a
# server that announces little and sends more than 10 MiB. No download is left in /tmp.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
inst_dirs wget
G=osig$id
mkpkg "$G" 1.0.0 "$W/good.ipk"
SIZE="download failed: file size > 10485760"

inst_httpd "$W"
inst_hostile "file:$W/good.ipk"
PLAIN=$INST_HPORT
inst_hostile overflow
OVER=$INST_HPORT
closed=$(inst_free_port)

# expect URL RESULT FAILREASON: the reply, and nothing left of the download.
expect() {
    call install "{\"url\":\"$1\"}"
    [ "$(json_get "$r" "d.get('result')")" = "$2" ] || fail "$flavour $1: $r"
    [ "$(json_get "$r" "d.get('failreason')")" = "$3" ] || fail "$flavour $1: $r, want '$3'"
    [ -z "$(ls "$GATEWAY_ROOT/tmp")" ] || fail "$flavour $1: left in /tmp: $(ls "$GATEWAY_ROOT/tmp")"
    [ ! -e "$GATEWAY_ROOT/var/qnr-wget.stderr" ] || fail "$flavour $1: wget's messages left"
}

for flavour in gnu busybox; do
    [ $flavour = gnu ] || ost_stop_daemon TERM
    inst_start $flavour
    expect "http://127.0.0.1:$INST_PORT/good.ipk" 0 null
    [ "$(ost_field "$G" status)" = stopped ] || fail "$flavour: not registered"
    ost_expect_reply uninstall "{\"appname\":\"$G\"}" 0
    # GNU wget's probe says "Length: unspecified", busybox's says nothing: both go ahead.
    expect "http://127.0.0.1:$PLAIN/good.ipk" 0 null
    ost_expect_reply uninstall "{\"appname\":\"$G\"}" 0
    expect "http://127.0.0.1:$INST_PORT/none.ipk" -1 "download failed: wget failed"
    # GNU wget's "Connection refused" is none of the known texts: nothing came, so no file.
    if [ $flavour = gnu ]; then refused="file not found"; else refused="wget failed"; fi
    expect "http://127.0.0.1:$closed/good.ipk" -1 "download failed: $refused"
    expect "http://127.0.0.1:$OVER/big.ipk" -1 "$SIZE"
done

# The sizes that GNU wget's probe announces: "(10M)" passes (the body is no package), "(11M)"
# and "(1.9G)" are refused.
ost_stop_daemon TERM
ost_start
flavour=gnu
inst_hostile size:10485760
expect "http://127.0.0.1:$INST_HPORT/p.ipk" -1 "invalid ipk"
inst_hostile size:11534336
expect "http://127.0.0.1:$INST_HPORT/p.ipk" -1 "$SIZE"
inst_hostile size:2040109465
expect "http://127.0.0.1:$INST_HPORT/p.ipk" -1 "$SIZE"
[ "$(ost_call list)" = '{"quarnd.ostrel":[]}' ] || fail "registry: $(ost_call list)"
echo PASS
