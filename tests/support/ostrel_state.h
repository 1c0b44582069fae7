#pragma once
// The app daemon's program-wide records as the daemon starts with them, for the unit tests:
// reset_ostrel_globals() when a test begins and when it ends. Every app record still in the
// registry is given back (its queued task and restart timer cancelled), the run queue, the reply
// buffer and the device architecture start empty, the time limits and the spawn seam are the
// daemon's own. The bus connection belongs to the fixture that opens it.
// GoogleTest before the bus headers, whose macros its headers would take.
#include <gtest/gtest.h>

#include "run_limits.h"
#include "ostrel.h"
#include "pkg_check.h"
#include "pkg_fetch.h"
#include "pkg_helpers.h"
#include "supervision.h"

#include <cstdlib>
#include <cstring>
#include <spawn.h>

inline void reset_ostrel_globals()
{
    struct app_info *app, *next;
    list_for_each_entry_safe(app, next, &app_list, list)
    {
        release_app(app);
    }
    INIT_LIST_HEAD(&app_list);
    // The queue's timer may still be in the event loop's list.
    uloop_timeout_cancel(&app_queue.timeout);
    std::memset(&app_queue, 0, sizeof app_queue);
    runqueue_init(&app_queue);
    blob_buf_init(&reply_buf, 0);
    std::free(device_arch);
    device_arch = nullptr;
    g_limits = k_default_limits;
    app_spawn = posix_spawn;
}
