#pragma once
// Firmware download orchestration: what its tests reach besides the entry points of tarnel.h.
#include <ctime>

// True when a failed download at local time `local` is too late for a retry inside the
// firmware window: minute 50 to 59 of the hour before the window ends.
bool tarnel_dl_fail_is_late(const struct tm *local);
