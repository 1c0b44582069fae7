#!/bin/sh
# dl_policy.sh -d SECONDS -a ADDRESS
# Run by crond from the upgrade daemon's crontab: waits SECONDS, then fetches the policy file
# at ADDRESS to /var/policy.conf. The file appears only once it is complete (it is fetched
# under a temporary name next to it and renamed), so the daemon never reads half a policy.
# A file beyond 1 MiB is refused (a policy holds a few KiB; /var is a tmpfs): wget runs with a
# file size limit and its partial file is removed. The arguments are only ever used as data. Paths resolve against $GATEWAY_ROOT (unset or
# "/": the real root).
root=${GATEWAY_ROOT:-}
[ "$root" = / ] && root=

usage() {
    echo "usage: $0 -d SECONDS -a ADDRESS" >&2
    exit 2
}

delay=0
url=
while getopts d:a: opt; do
    case $opt in
    d) delay=$OPTARG ;;
    a) url=$OPTARG ;;
    *) usage ;;
    esac
done
case $delay in
'' | *[!0-9]*) usage ;;
esac
[ -n "$url" ] || usage

sleep "$delay"

# The limit in the shell's 512-byte blocks: 1048576 bytes.
max_blocks=2048
dest=$root/var/policy.conf
tmp=$(mktemp "$dest.XXXXXX") || exit 1
# The process id lets the daemon's own retry stop this download, and no other wget.
(ulimit -f "$max_blocks" && exec wget -q -T 30 -O "$tmp" -- "$url") &
pid=$!
echo "$pid" >"$root/var/wget.pid"
if wait "$pid"; then
    mv -f "$tmp" "$dest"
    exit 0
fi
rm -f "$tmp"
exit 1
