/*
 * Defines the default time limits and the changeable copy, which starts out equal to them.
 */
#include "run_limits.h"

const ostrel_limits k_default_limits = {
    10 * 1000,     // check_time_ms
    5 * 60 * 1000, // fetch_time_ms
    30 * 1000,     // fetch_idle_ms
    30 * 1000,     // opkg_query_time_ms
    180 * 1000,    // opkg_change_time_ms
};

ostrel_limits g_limits = k_default_limits;
