#pragma once
// The wall clock of the timetable. Every "now" that decides a moment (timer delays, the
// too-late tests) is read here, so tests can put the daemon on any date; the daemon itself
// follows the system clock.
#include <ctime>

time_t tarnel_clock_now();
// Local broken-down time of tarnel_clock_now().
struct tm tarnel_clock_local();

// Milliseconds of the monotonic clock: for time-outs and intervals, never for dates.
long long tarnel_monotonic_ms();

// Tests: fix the clock at `t`; tarnel_clock_follow_system() undoes it.
void tarnel_clock_set(time_t t);
void tarnel_clock_follow_system();
