#!/bin/sh
# dl_policy.sh -d SECONDS -a ADDRESS [-c CA_BUNDLE]
# Run by crond from the upgrade daemon's crontab: waits SECONDS, then fetches the policy file
# at ADDRESS to /var/policy.conf. An https ADDRESS is fetched only from a server whose
# certificate CA_BUNDLE vouches for. Without -c that is the bundle the upgrade daemon verifies
# its own fetches against, which it leaves in /var/dl_policy.ca with its crontab entry (and
# without that file /etc/ssl/certs/ca-certificates.crt). GNU wget gets the bundle as
# --ca-certificate, busybox wget (which hands TLS to openssl) as SSL_CERT_FILE, and
# certificate checks are never switched off. The file appears only once it is complete (it
# is fetched under a temporary name next to it and renamed), so the daemon never reads half a
# policy. A file beyond 1 MiB is refused (a policy holds a few KiB; /var is a tmpfs): wget runs
# with a file size limit and its partial file is removed. The arguments are only ever used as
# data. Paths resolve against $GATEWAY_ROOT (unset or "/": the real root).
root=${GATEWAY_ROOT:-}
[ "$root" = / ] && root=

usage() {
    echo "usage: $0 -d SECONDS -a ADDRESS [-c CA_BUNDLE]" >&2
    exit 2
}

delay=0
url=
bundle=
while getopts d:a:c: opt; do
    case $opt in
    d) delay=$OPTARG ;;
    a) url=$OPTARG ;;
    c) bundle=$OPTARG ;;
    *) usage ;;
    esac
done
case $delay in
'' | *[!0-9]*) usage ;;
esac
[ -n "$url" ] || usage
# The daemon's bundle is a path on the gateway; anything else in its place is not taken.
if [ -z "$bundle" ] && [ -r "$root/var/dl_policy.ca" ]; then
    IFS= read -r bundle <"$root/var/dl_policy.ca" || bundle=
    case $bundle in
    /*) ;;
    *) bundle= ;;
    esac
fi
[ -n "$bundle" ] || bundle=/etc/ssl/certs/ca-certificates.crt

sleep "$delay"

# GNU wget or busybox's: GNU wget takes a read time-out; busybox 1.35's crashes on one, and the
# daemon's own retry ends a fetch that hangs.
gnu=0
wget --help 2>&1 | grep -q -- --ca-certificate && gnu=1
limits=
[ $gnu = 1 ] && limits="-T 30"
verify=
case $url in
https://*)
    bundle=$root$bundle
    if [ ! -r "$bundle" ]; then
        echo "$0: CA bundle $bundle unreadable, https refused" >&2
        exit 1
    fi
    export SSL_CERT_FILE="$bundle"
    [ $gnu = 1 ] && verify=--ca-certificate=$bundle
    ;;
esac

# The limit in the shell's 512-byte blocks: 1048576 bytes.
max_blocks=2048
dest=$root/var/policy.conf
tmp=$(mktemp "$dest.XXXXXX") || exit 1
# The process id lets the daemon's own retry stop this download, and no other wget.
# shellcheck disable=SC2086 # $limits holds an option and its value, or nothing
(ulimit -f "$max_blocks" && exec wget -q $limits ${verify:+"$verify"} -O "$tmp" -- "$url") &
pid=$!
echo "$pid" >"$root/var/wget.pid"
if wait "$pid"; then
    mv -f "$tmp" "$dest"
    exit 0
fi
rm -f "$tmp"
exit 1
