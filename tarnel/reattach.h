#pragma once
// The management daemon's message channel as the loop watches it: its descriptor, dropped when
// the management daemon closes the channel, and opened again with growing waits until it is back.
#include <cms.h>

// Waits between attempts to open the channel: the first, then twice the last, at most.
const UINT32 kReattachFirstMs = 100;
const UINT32 kReattachMaxMs = 5000;

// The wait after one of `ms`: twice as long, at most kReattachMaxMs.
UINT32 tarnel_reattach_next_wait(UINT32 ms);

// The descriptor of the channel, -1 while the management daemon is away.
int tarnel_comm_fd();
// Takes the descriptor of the channel in msgHandle, once it is open.
void tarnel_comm_opened();

// Opens the channel again (a timer handler); until that works, tries again later. The old
// handle is kept until then, so whatever is sent meanwhile fails as on a closed channel. Back,
// the daemon registers its interest again and makes a reboot request that the daemon did not
// take.
void tarnel_reattach(void *ctx);

// A channel whose peer has gone stays readable at end of file: stops watching it, or the loop
// would spin, and plans tarnel_reattach. Timers keep running.
void tarnel_drop_if_closed();
