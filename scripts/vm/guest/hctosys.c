/* hctosys: sets the system clock from the RTC's seconds since 1970, with a 64-bit time_t.
 * A 32-bit kernel leaves the clock unset at boot when the RTC is past January 2038 (its own
 * copy refuses what 32-bit programs could not read), and busybox's tools keep a 32-bit time_t.
 * Prints the time set; exit status 1 when the RTC cannot be read or the clock set. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void)
{
    FILE *f = fopen("/sys/class/rtc/rtc0/since_epoch", "re");
    long long s = -1;
    if (f == NULL || fscanf(f, "%lld", &s) != 1 || s < 0) {
        fprintf(stderr, "hctosys: cannot read the RTC\n");
        return 1;
    }
    fclose(f);
    struct timespec ts = {.tv_sec = (time_t)s, .tv_nsec = 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        perror("hctosys: clock_settime");
        return 1;
    }
    char text[32];
    struct tm tm;
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", gmtime_r(&ts.tv_sec, &tm));
    printf("hctosys: system clock set to %s UTC (time_t %lld)\n", text, s);
    return 0;
}
