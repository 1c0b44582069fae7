#pragma once
// Pieces of the log record, for callers that format a record themselves.
#include <cstddef>
#include <ctime>

// Label of a syslog priority: the first name the system's priority table gives it, or
// "<unknown>".
const char *log_priority_label(int priority);
// Writes the record prefix "YYYY-MM-DD hh:mm:ss.mmm [label] " for the real-time moment `now`
// in local time into `out`. Returns what snprintf returns.
int log_format_prefix(char *out, size_t size, const struct timespec &now, int priority);
