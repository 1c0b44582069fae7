#pragma once
// Firmware download orchestration: what its tests reach besides the entry points of tarnel.h.
#include <ctime>

// Delay of the retry after a failed download, in milliseconds.
#define TARNEL_DL_RETRY_MS 600000u
#define TARNEL_DL_RETRY_DEBUG_MS 20000u
// Delay of the reboot after a manual upgrade, in milliseconds.
#define TARNEL_MANUAL_REBOOT_MS 16000u

// True when a failed download at local time `local` is too late for a retry inside the
// firmware window: minute 50 to 59 of the hour before the window ends.
bool tarnel_dl_fail_is_late(const struct tm *local);
