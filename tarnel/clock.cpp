/*
 * Wall-clock reads go through one switch: while a test has fixed the time, a stored value replaces
 * the system's. The monotonic reading ignores it, so intervals keep running even then.
 */
#include "clock.h"

namespace
{
bool g_clock_fixed = false;
time_t g_clock_value = 0;
} // namespace

time_t tarnel_clock_now()
{
    return g_clock_fixed ? g_clock_value : time(nullptr);
}

struct tm tarnel_clock_local()
{
    time_t now = tarnel_clock_now();
    struct tm local = {};
    localtime_r(&now, &local);
    return local;
}

long long tarnel_monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void tarnel_clock_set(time_t t)
{
    g_clock_fixed = true;
    g_clock_value = t;
}

void tarnel_clock_follow_system()
{
    g_clock_fixed = false;
}
