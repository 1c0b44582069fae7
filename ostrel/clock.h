#pragma once
// The app daemon's monotonic clock, for time limits and intervals (never for dates).
#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC.
int64_t monotonic_ms();
