#pragma once
// The upgrade daemon's logging: every line goes through the platform's log_log with a level,
// the name of the function that logs, its source line and a printf-style format.
//
// The texts of these lines are read by tests and by the gateway's tools: they stay verbatim,
// typos, odd spacing and trailing "\n" included. Change the code around a line, never its text.
extern "C" {
#include <cms.h>
}

// The level by what a line means: ERROR and DECISION (what the daemon concludes, plans or
// dumps on request) are level 3, TRACE is level 7.
#define TLOG_LEVEL_ERROR LOG_LEVEL_ERR
#define TLOG_LEVEL_DECISION LOG_LEVEL_ERR
#define TLOG_LEVEL_TRACE LOG_LEVEL_DEBUG

// A line under the name of the function that writes it.
#define TLOG(level, fmt, ...) log_log(TLOG_LEVEL_##level, __func__, __LINE__, fmt, ##__VA_ARGS__)

// A line under another function's name: a helper that writes for the entry point it serves
// (each file names those entry points once, as constants), or a line whose name is part of
// what the gateway's tools look for ("tobeconnecting", "Upgrade_Framework", "main").
#define TLOG_AS(name, level, fmt, ...)                                                             \
    log_log(TLOG_LEVEL_##level, name, __LINE__, fmt, ##__VA_ARGS__)
