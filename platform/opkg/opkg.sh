#!/bin/sh
# Host package tool: installs .ipk packages (a gzip tar of debian-binary, control.tar.gz and
# data.tar.gz) into the destination that its configuration names, and keeps that destination's
# status file and info directory the way the gateway's package tool does.
#
#   opkg [-f CONF] [--force-...|--nodeps] VERB [ARG]
#   verbs: print-architecture, list, list-installed, info NAME, install FILE, remove NAME
#
# Every fixed path resolves against $GATEWAY_ROOT (unset or "/" means /).
#
# Maintainer scripts of a package (preinst, postinst, prerm, postrm in its control archive) run
# with the arguments of the gateway's tool, kept in the info directory for the removal:
#   new install: preinst install; postinst configure
#   upgrade:     old prerm upgrade NEW; preinst upgrade OLD; old postrm upgrade NEW;
#                postinst configure
#   remove:      prerm remove; postrm remove
# A preinst or prerm that fails ends the run before anything changes; a failing postinst or
# postrm leaves the change made. Every failure makes the exit status 255.
set -u
umask 022

ROOT=${GATEWAY_ROOT:-}
[ "$ROOT" = / ] && ROOT=
CONF=$ROOT/quarn/bin/opkg.conf
# Where this build keeps its state, below the destination directory.
STATE_SUBDIR=/quarn/apps/opkg

force_reinstall=0
force_overwrite=0
verb=
arg=
have_arg=0

die() {
    echo "Collected errors:" >&2
    echo " * $*" >&2
    exit 255
}

SCRIPTS="preinst postinst prerm postrm"

# run_script FILE ARG...: runs a maintainer script when the package has it; its status.
run_script() {
    [ -s "$1" ] || return 0
    s=$1
    shift
    (cd / && sh "$s" "$@")
}

while [ $# -gt 0 ]; do
    case $1 in
    -f) [ $# -ge 2 ] || die "option -f needs a file"; CONF=$2; shift ;;
    --force-reinstall) force_reinstall=1 ;;
    --force-overwrite) force_overwrite=1 ;;
    --nodeps | --force-*) ;;
    -*) die "unknown option '$1'" ;;
    *)
        if [ -z "$verb" ]; then
            verb=$1
        elif [ $have_arg = 0 ]; then
            arg=$1; have_arg=1
        else
            die "too many arguments"
        fi
        ;;
    esac
    shift
done

# ---- configuration: the first "dest" line is the install destination; "arch" lines.
DEST=
if [ -r "$CONF" ]; then
    DEST=$(awk '$1 == "dest" && NF >= 3 { print $3; exit }' "$CONF")
fi
DESTDIR=$ROOT$DEST
STATE=$DESTDIR$STATE_SUBDIR
STATUS=$STATE/status
INFO=$STATE/info

print_architecture() {
    lines=
    [ -r "$CONF" ] && lines=$(awk '$1 == "arch" && NF >= 3 { print "arch " $2 " " $3 }' "$CONF")
    printf '%s\n' "$lines" | grep -q '^arch all ' || echo "arch all 1"
    printf '%s\n' "$lines" | grep -q '^arch noarch ' || echo "arch noarch 1"
    [ -n "$lines" ] && printf '%s\n' "$lines"
    return 0
}

arch_known() {
    [ "$1" = all ] || [ "$1" = noarch ] && return 0
    print_architecture | awk -v a="$1" '$2 == a { found = 1 } END { exit !found }'
}

# A package name that is safe as one path component.
plain_name() {
    case $1 in
    "" | . | .. | -* | */*) return 1 ;;
    esac
    case $1 in
    *[![:graph:]]*) return 1 ;;
    esac
    return 0
}

# control_value FILE KEY
control_value() {
    awk -v k="$2" 'index($0, k ":") == 1 { v = substr($0, length(k) + 2); sub(/^[ \t]+/, "", v);
        sub(/[ \t\r]+$/, "", v); print v; exit }' "$1"
}

# stanza NAME: the status stanza of NAME, without its separator line.
stanza() {
    [ -r "$STATUS" ] || return 0
    awk -v p="Package: $1" '/^Package: / { on = ($0 == p) } on && $0 != "" { print }' "$STATUS"
}

is_installed() { [ -n "$(stanza "$1")" ]; }

# drop_stanza NAME: rewrites the status file without NAME's stanza.
drop_stanza() {
    [ -f "$STATUS" ] || return 0
    awk -v p="Package: $1" '/^Package: / { on = ($0 == p) } !on { print }' "$STATUS" \
        >"$STATUS.tmp" && mv -f "$STATUS.tmp" "$STATUS"
}

list_installed() {
    [ -r "$STATUS" ] || return 0
    awk '/^Package: / { n = substr($0, 10); v = "" }
         /^Version: / { v = substr($0, 10) }
         /^$/ { if (n != "") print n " - " v; n = "" }
         END { if (n != "") print n " - " v }' "$STATUS"
}

info() {
    plain_name "$1" || return 0
    s=$(stanza "$1")
    [ -n "$s" ] || return 0
    printf '%s\n' "$s"
    if [ -r "$INFO/$1.control" ]; then
        grep -v -e '^Package:' -e '^Version:' -e '^Architecture:' -e '^Status:' \
            -e '^Installed-Time:' -e '^$' "$INFO/$1.control"
    fi
    echo
}

# inside_dest PATH: PATH, as a file list writes it, lies below the destination and is reached
# through directories only, never through a symbolic link.
inside_dest() {
    case $1 in
    "$DEST"/*) ;;
    *) return 1 ;;
    esac
    rest=${1#"$DEST"/}
    p=$DESTDIR
    while :; do
        case $rest in
        */*) part=${rest%%/*} rest=${rest#*/} ;;
        *) part=$rest rest= ;;
        esac
        case $part in "" | . | ..) return 1 ;; esac
        [ -z "$rest" ] && return 0
        p=$p/$part
        [ -d "$p" ] && [ ! -L "$p" ] || return 1
    done
}

# remove_files NAME: deletes the files of NAME's list and the directories they leave empty.
# A list names only what the package brought; a line that leads elsewhere is skipped.
remove_files() {
    list=$INFO/$1.list
    [ -f "$list" ] || return 0
    while IFS= read -r f; do
        [ -n "$f" ] || continue
        inside_dest "$f" || continue
        rm -f -- "$ROOT$f"
        d=${f%/*}
        while [ -n "$d" ] && [ "$d" != "$DEST" ] && rmdir -- "$ROOT$d" 2>/dev/null; do
            d=${d%/*}
        done
    done <"$list"
}

remove() {
    if ! plain_name "$1" || ! is_installed "$1"; then
        echo "No packages removed."
        return 0
    fi
    run_script "$INFO/$1.prerm" remove || die "prerm script of $1 failed"
    echo "Removing package $1 from root..."
    remove_files "$1"
    run_script "$INFO/$1.postrm" remove
    rc=$?
    for s in control list $SCRIPTS; do rm -f -- "$INFO/$1.$s"; done
    drop_stanza "$1"
    [ $rc = 0 ] || die "postrm script of $1 failed"
}

# link_inside DIR LINK PKGDIR: the symbolic link DIR/LINK points, by its text alone, inside
# PKGDIR, the package's own directory below DIR.
link_inside() {
    t=$(readlink -- "$1/$2")
    case $t in "" | /*) return 1 ;; esac
    r=$(realpath -ms -- "$1/${2%/*}/$t")
    case $r in "$3" | "$3"/*) return 0 ;; esac
    return 1
}

# owner_of_any NAME LIST: "PACKAGE PATH" for the first path of LIST that another package's file
# list holds; nothing when none does.
owner_of_any() {
    for other in "$INFO"/*.list; do
        [ -f "$other" ] || continue
        o=${other##*/}
        o=${o%.list}
        [ "$o" = "$1" ] && continue
        hit=$(grep -Fx -f "$2" -- "$other" | head -n 1)
        [ -n "$hit" ] && { echo "$o $hit"; return 0; }
    done
    return 0
}

# disown_files NAME LIST: drops the paths of LIST from every other package's file list.
disown_files() {
    for other in "$INFO"/*.list; do
        [ -f "$other" ] && [ "$other" != "$INFO/$1.list" ] || continue
        grep -vFx -f "$2" -- "$other" >"$other.tmp"
        mv -f "$other.tmp" "$other"
    done
}

# extract_member ARCHIVE MEMBER OUT: writes the member named MEMBER or ./MEMBER to OUT; tar
# itself creates nothing. Two such members, a member beneath that name (which tar would match
# too) or any tar error fail.
extract_member() {
    tar -tzf "$1" >"$3.names" 2>/dev/null || return 1
    hits=$(awk -v m="$2" '{ sub(/^\.\//, "") } $0 == m { n++ }
        substr($0, 1, length(m) + 1) == m "/" { n += 2 } END { print n + 0 }' "$3.names")
    exact=$(grep -x -F -e "$2" -e "./$2" "$3.names" | head -n 1)
    rm -f "$3.names"
    [ "$hits" = 1 ] || return 1
    tar -xzOf "$1" "$exact" >"$3" 2>/dev/null || return 1
    [ -s "$3" ]
}

# copy_tree FROM TO: what FROM holds into TO, files and links with their modes. A directory is
# made with the mode of its member; one that is there already keeps its own, and a link or file
# in the place of a directory stops the copy.
copy_tree() {
    (cd "$1" && find . -mindepth 1 -type d) | while IFS= read -r d; do
        t=$2/${d#./}
        if [ -L "$t" ] || { [ -e "$t" ] && [ ! -d "$t" ]; }; then
            echo "not a directory: $t" >&2
            exit 1
        fi
        [ -d "$t" ] || mkdir -m "$(stat -c %a -- "$1/$d")" -- "$t" || exit 1
    done || return 1
    (cd "$1" && find . ! -type d) | while IFS= read -r f; do
        cp -P -p --remove-destination -- "$1/$f" "$2/${f#./}" || exit 1
    done
}

install_pkg() {
    file=$1
    [ -f "$file" ] || die "opkg_prepare_url_for_install: Couldn't find anything to satisfy '$file'."
    [ -n "$DEST" ] || die "no destination configured in $CONF"
    mkdir -p "$ROOT/tmp" || exit 255
    work=$(mktemp -d "$ROOT/tmp/opkg-XXXXXX") || die "cannot create a work directory"
    trap 'rm -rf "$work"' EXIT
    extract_member "$file" control.tar.gz "$work/control.tar.gz" ||
        die "$file: not a package (no control.tar.gz)"
    extract_member "$work/control.tar.gz" control "$work/control" ||
        die "$file: no control file"
    for s in $SCRIPTS; do
        extract_member "$work/control.tar.gz" "$s" "$work/$s" || rm -f "$work/$s"
    done
    extract_member "$file" data.tar.gz "$work/data.tar.gz" ||
        die "$file: not a package (no data.tar.gz)"
    name=$(control_value "$work/control" Package)
    version=$(control_value "$work/control" Version)
    arch=$(control_value "$work/control" Architecture)
    plain_name "$name" || die "$file: invalid package name '$name'"
    [ -n "$version" ] || die "$file: no version"
    arch_known "$arch" || die "incompatible architecture '$arch' of package $name"

    # Unpack the data into the work directory first and take only plain files and directories
    # with sound names from there: hard links, special files, odd names and symbolic links
    # that lead out of the destination never reach it.
    tar -tzf "$work/data.tar.gz" >"$work/names" 2>/dev/null || die "$file: broken data archive"
    if awk '/^\// || /(^|\/)\.\.(\/|$)/ { bad = 1 } END { exit !bad }' "$work/names"; then
        die "$file: data archive holds absolute or '..' names"
    fi
    mkdir "$work/data" || exit 255
    tar -xzf "$work/data.tar.gz" -C "$work/data" --no-same-owner 2>/dev/null ||
        die "$file: broken data archive"
    bad=$(cd "$work/data" && find . \( ! -type f ! -type d ! -type l \) \
        -o \( -type f -links +1 \) -o -name '*
*' | head -n 1)
    [ -z "$bad" ] || die "$file: data archive holds a hard link or special file ($bad)"
    bad=$(cd "$work/data" && find . -type l | while IFS= read -r l; do
        link_inside "$work/data" "$l" "$work/data/$name" || { echo "$l"; break; }
    done)
    [ -z "$bad" ] || die "$file: data archive holds a link out of the package's directory ($bad)"

    old=
    if is_installed "$name"; then
        old=$(stanza "$name" | awk '/^Version: / { print substr($0, 10) }')
        if [ "$old" = "$version" ] && [ $force_reinstall = 0 ]; then
            echo "Package $name ($version) installed in root is up to date."
            return 0
        fi
    fi
    # A file of another package is taken over only when asked for.
    (cd "$work/data" && find . ! -type d) | sed "s|^\\.|$DEST|" >"$work/list"
    owner=$(owner_of_any "$name" "$work/list")
    if [ -n "$owner" ] && [ $force_overwrite = 0 ]; then
        die "package $name wants to install file ${owner#* }
    But that file is already provided by package ${owner%% *}"
    fi
    if is_installed "$name"; then
        run_script "$INFO/$name.prerm" upgrade "$version" ||
            die "prerm script of $name failed"
        run_script "$work/preinst" upgrade "$old" || die "preinst script of $name failed"
    else
        run_script "$work/preinst" install || die "preinst script of $name failed"
    fi
    [ -n "$owner" ] && disown_files "$name" "$work/list"
    if is_installed "$name"; then
        remove_files "$name"
        run_script "$INFO/$name.postrm" upgrade "$version" || die "postrm script of $name failed"
    fi
    echo "Installing $name ($version) to root..."
    mkdir -p "$DESTDIR" "$INFO" || exit 255
    # copy_tree replaces files, never writes over them: a file another name links to (the
    # journal's backup) keeps its content.
    copy_tree "$work/data" "$DESTDIR" || die "cannot copy the files of $name"
    cp "$work/control" "$INFO/$name.control"
    cp "$work/list" "$INFO/$name.list"
    for s in $SCRIPTS; do
        rm -f -- "$INFO/$name.$s"
        [ -s "$work/$s" ] && cp "$work/$s" "$INFO/$name.$s"
    done
    drop_stanza "$name"
    {
        echo "Package: $name"
        echo "Version: $version"
        deps=$(control_value "$work/control" Depends)
        [ -n "$deps" ] && echo "Depends: $deps"
        echo "Status: install user installed"
        echo "Architecture: $arch"
        echo "Installed-Time: $(date +%s)"
        echo
    } >>"$STATUS"
    echo "Configuring $name."
    run_script "$INFO/$name.postinst" configure || die "postinst script of $name failed"
}

case $verb in
print-architecture) print_architecture ;;
list | list-installed) list_installed ;;
info) [ $have_arg = 1 ] || die "info needs a package name"; info "$arg" ;;
install) [ $have_arg = 1 ] || die "install needs a package file"; install_pkg "$arg" ;;
remove) [ $have_arg = 1 ] || die "remove needs a package name"; remove "$arg" ;;
"") die "no verb given" ;;
*) die "unknown verb '$verb'" ;;
esac
