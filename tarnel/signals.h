#pragma once
// Signals of the daemon. SIGUSR1 asks for the diagnostic dump: its handler only sets a flag,
// which the loop serves. The handler restarts interrupted system calls, so a dump request
// never turns a read, a write or a wait of a handler into a failure; the calls that the
// system never restarts (the loop's wait, pauses, polls) are written to go on after it.
#include <csignal>

// Ignores SIGPIPE and installs the SIGUSR1 handler. Called first thing at start-up, before
// anything that can wait.
void tarnel_install_signals();
// True when a dump was asked for since the last call (the request is taken).
bool tarnel_take_dump_request();
// True when a dump is asked for and not yet served.
bool tarnel_dump_pending();
// Pauses `ms` milliseconds whatever signals arrive meanwhile.
void tarnel_pause_ms(unsigned ms);
