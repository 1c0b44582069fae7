#pragma once
// The time limits of the daemon's tool runs and package looks, in one record: the daemon runs
// with the defaults, tests shorten the copy in use and take it back from the defaults.

struct ostrel_limits {
    // One look into a package. Inflating 64 MiB takes about a second on a gateway's ARM core;
    // the rest is room for a slow flash read. The daemon serves nothing while it looks.
    unsigned int check_time_ms;
    // A wget run (probe and transfer alike), before it is stopped.
    unsigned int fetch_time_ms;
    // A wget run without bringing anything: a stalled server fails the download.
    unsigned int fetch_idle_ms;
    // A package tool query (info, list, print-architecture), before it is killed.
    unsigned int opkg_query_time_ms;
    // A package tool change (install, remove), before it is killed.
    unsigned int opkg_change_time_ms;
};

extern const ostrel_limits k_default_limits;
// The limits in use.
extern ostrel_limits g_limits;
