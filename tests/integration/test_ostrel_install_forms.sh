# Packages in the forms the archive tools write, and packages crafted where the tools read the
# same bytes differently, installed through the real daemon with GNU tar and with busybox tar:
# each installs, and what lands in the package root is the app's own directory with the
# daemon's modes; the package root keeps its mode and nothing else appears.
. "$GW_TESTLIB/lib.sh"
. "$GW_TESTLIB/lib_ostrel.sh"
ost_setup
. "$GW_TESTLIB/lib_install.sh"
id=$$
inst_dirs tar
apps=$GATEWAY_ROOT/quarn/apps
mkdir -p "$apps" && chmod 0755 "$apps"
# Rows: KIND|PATH THAT MUST BE THERE (below the app's files/)
rows="gnu|..data/lib
busybox|with space
py_pax|ünï cödé
dotdot_cut|*/..data/lib.so
modes|suid
outer_beneath|"
installed=quarn
for flavour in gnu busybox; do
    [ $flavour = gnu ] || ost_stop_daemon TERM
    inst_start $flavour
    i=0
    while IFS='|' read -r kind want; do
        i=$((i + 1))
        n=osf${flavour%"${flavour#?}"}$i$id
        python3 "$GW_FIXTURES/ipk/mkcrafted.py" "$kind" "$n" "$W/$n.ipk" "$OST_ARCH" ||
            fail "mkcrafted $kind"
        call install "{\"url\":\"$W/$n.ipk\"}"
        [ "$(json_get "$r" "d.get('result')")" = 0 ] || fail "$flavour $kind: $r"
        installed="$installed
$n"
        f=$apps/$n/files
        [ -z "$want" ] || [ -n "$(find "$f" -path "$f/$want")" ] ||
            fail "$flavour $kind: no $want in $(find "$apps/$n")"
        odd=$(find "$apps/$n" ! -type l -perm /7022)
        [ -z "$odd" ] || fail "$flavour $kind: modes the daemon does not give: $odd"
        [ "$(stat -c %a "$apps")" = 755 ] || fail "$flavour $kind: package root mode changed"
        [ "$(cd "$apps" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort)" = \
            "$(printf '%s\n' "$installed" | sort)" ] || fail "$flavour $kind: package root: $(ls "$apps")"
        [ -z "$(find "$GATEWAY_ROOT" -name evil)" ] || fail "$flavour $kind: evil unpacked"
    done <<ROWS
$rows
ROWS
done
[ -z "$(ls "$GATEWAY_ROOT/tmp")" ] || fail "left in /tmp: $(ls "$GATEWAY_ROOT/tmp")"
echo PASS
