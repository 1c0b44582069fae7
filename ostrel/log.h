#pragma once
// The daemon's log, and the pieces of its record for callers that format a record themselves.
#include <cstddef>
#include <ctime>

void _log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A log line that begins with the name of the function that logs it: "name: " (OLOG). The
// _AS forms name the entry explicitly, for a line that is logged under another function's
// name on purpose; OLOG_LINE_AS adds the source line: "name(line): ". Tests and gateway tools
// read these texts: each one stays as it is, word for word, typos included.
#define OLOG(priority, format, ...) _log(priority, "%s: " format, __func__, ##__VA_ARGS__)
#define OLOG_AS(priority, name, format, ...) _log(priority, "%s: " format, name, ##__VA_ARGS__)
#define OLOG_LINE_AS(priority, name, format, ...)                                                  \
    _log(priority, "%s(%d): " format, name, __LINE__, ##__VA_ARGS__)

// Label of a syslog priority: the first name the system's priority table gives it, or
// "<unknown>".
const char *log_priority_label(int priority);
// Writes the record prefix "YYYY-MM-DD hh:mm:ss.mmm [label] " for the real-time moment `now`
// in local time into `out`. Returns what snprintf returns.
int log_format_prefix(char *out, size_t size, const struct timespec &now, int priority);
