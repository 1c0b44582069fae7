# The clock for the run's own scripts (sourced). busybox here keeps a 32-bit time_t, so its
# date reads -1 from 2038 on; the kernel's clock is read from the RTC's seconds instead, and
# turned into UTC times of day with the shell's 64-bit arithmetic.
now_s() { cat /sys/class/rtc/rtc0/since_epoch; }
# hm EPOCH: HH:MM (UTC).
hm() { printf '%02d:%02d' $(($1 / 3600 % 24)) $(($1 / 60 % 60)); }
# ymd_hms EPOCH: YYYY-MM-DD HH:MM:SS (UTC), from the days since 1970 (civil calendar).
ymd_hms() {
    z=$(($1 / 86400 + 719468))
    era=$((z / 146097))
    doe=$((z - era * 146097))
    yoe=$(((doe - doe / 1460 + doe / 36524 - doe / 146096) / 365))
    doy=$((doe - (365 * yoe + yoe / 4 - yoe / 100)))
    mp=$(((5 * doy + 2) / 153))
    d=$((doy - (153 * mp + 2) / 5 + 1))
    m=$((mp < 10 ? mp + 3 : mp - 9))
    y=$((yoe + era * 400 + (m <= 2)))
    printf '%04d-%02d-%02d %s:%02d' $y $m $d "$(hm "$1")" $(($1 % 60))
}
