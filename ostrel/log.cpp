/*
 * Writes each log record to stderr as a time and priority prefix, then the caller's own text; no
 * newline is added, so the format must bring one.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#define SYSLOG_NAMES
#include <syslog.h>

const char *log_priority_label(int priority)
{
    if (priority < 0)
        return "<unknown>";
    // Both err and error have the value 3; the table lists err first, so that is the label.
    for (const CODE *c = prioritynames; c->c_name != nullptr && c->c_val != -1; ++c) {
        if (c->c_val == priority)
            return c->c_name;
    }
    return "<unknown>";
}

int log_format_prefix(char *out, size_t size, const struct timespec &now, int priority)
{
    struct tm tm {
    };
    time_t secs = now.tv_sec;
    localtime_r(&secs, &tm);
    // Nanoseconds are cut, not rounded, to milliseconds: 7999999 gives 007.
    return std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s] ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         static_cast<long>(now.tv_nsec / 1000000), log_priority_label(priority));
}

void _log(int priority, const char *format, ...)
{
    // %m in the caller's format must see the caller's errno, not one left by the prefix.
    int saved_errno = errno;
    struct timespec now {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    char prefix[96];
    log_format_prefix(prefix, sizeof prefix, now, priority);
    std::fputs(prefix, stderr);
    va_list ap;
    va_start(ap, format);
    errno = saved_errno;
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    // Logging leaves errno as it was, so a caller can still test it afterwards.
    errno = saved_errno;
}
