#!/bin/sh
# Run by rcS before the daemons start: the upgrade daemon's debug timetable for this boot. The
# crontab minute is the first minute boundary at least 30 s ahead (time for both daemons to
# come up on a loaded machine); the daemon builds its plan again 60 s after its start and
# restarts crond then, which must not fall close to that minute, so a minute 50 to 70 s ahead
# gives way to the next one. The debug moment is five minutes after the crontab minute; its
# day only switches the timetable on.
# shellcheck source=clock.sh
. /etc/vm/clock.sh
now=$(now_s)
m=$(((now + 30 + 59) / 60 * 60))
ahead=$((m - now))
if [ $ahead -ge 50 ] && [ $ahead -le 70 ]; then m=$((m + 60)); fi
at=$((m + 300))
echo "$m" >/var/run/vm.cron_minute
echo "TARNEL_ARGS=\"-t 1 -h $((at / 3600 % 24)) -f $((at / 60 % 60))\"" >/var/run/tarnel.args
