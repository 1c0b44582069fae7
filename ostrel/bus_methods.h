#pragma once
// Helpers of the bus methods that are worth checking on their own.
#include <cstdint>

// "YYYY-MM-DD hh:mm:ss" of the install time shifted by eight hours, as "list" shows it. Done
// in 64-bit arithmetic so that every 32-bit install time prints right where time_t is 32 bits.
void format_install_time(char (&out)[20], uint32_t install_time);
