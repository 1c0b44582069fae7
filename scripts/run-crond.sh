#!/bin/sh
# run-crond.sh [stop]
# Host stand-in for the gateway's crond restart: (re)starts busybox crond on the crontab
# directory under $GATEWAY_ROOT, or stops it. The data-model setting system.crondRestart names
# this script, so the upgrade daemon's crond restart lands here.
#
# busybox crond runs each crontab file as the user the file is named after and skips a file
# whose user does not exist. A gateway has a "dl_policy" user for the daemon's crontab; a
# development machine does not, so crond runs in a private mount namespace in which
# /etc/passwd is a file of this root that has the entry. The machine's own /etc/passwd is
# never touched. "dl_policy" has user id 0 there, as on the gateway, where the whole system
# runs as root.
set -eu
root=${GATEWAY_ROOT:?GATEWAY_ROOT must name the gateway root}
crontabs=$root/var/spool/cron/crontabs
pidfile=$root/var/run/crond.pid
passwd=$root/var/run/crond.passwd
log=$root/var/log/crond.log

stop() {
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    case $pid in '' | *[!0-9]*) return 0 ;; esac
    # Only the crond this script started for this root, with the jobs it runs: it leads a
    # process group of its own.
    if grep -q crond "/proc/$pid/cmdline" 2>/dev/null; then
        kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    fi
}

stop
[ "${1:-}" = stop ] && exit 0

mkdir -p "$crontabs" "$root/var/run" "$root/var/log"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'dl_policy:x:0:0:policy download:/:/bin/sh' >"$passwd"

# -l 5 logs each job start ("USER dl_policy pid N cmd ...") and every skipped file.
setsid unshare --mount --propagation private sh -c '
    echo $$ >"$1"
    mount --bind "$2" /etc/passwd || exit 1
    exec busybox crond -f -c "$3" -L "$4" -l 5
' crond "$pidfile" "$passwd" "$crontabs" "$log" </dev/null >/dev/null 2>&1 &

# Return once crond is up, so that the caller's crontab is read from now on.
i=0
while [ $i -lt 50 ]; do
    if [ -s "$pidfile" ] && grep -q crond "/proc/$(cat "$pidfile")/cmdline" 2>/dev/null; then
        exit 0
    fi
    sleep 0.1
    i=$((i + 1))
done
echo "run-crond: crond did not start" >&2
exit 1
