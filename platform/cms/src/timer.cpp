// Timer list of one process: events ordered by due time, run from the owner's loop.
#include "cms_internal.h"

#include <cstring>
#include <list>
#include <new>

namespace
{

// Keeps callbacks in a list sorted by due time, which the owner polls: it asks how long to wait,
// then has the expired events run. An event fires once and leaves the list, so a periodic handler
// sets itself again. Handler and context together identify an event; the name plays no part in
// lookups. Nothing here locks, so one list must not be used from two threads at once.
struct TimerEvent {
    uint64_t due_ms;
    CmsEventHandler handler;
    void *ctx;
    char name[32];
    uint64_t generation;
};

struct TimerList {
    std::list<TimerEvent> events; // sorted by due_ms, equal times in order of setting
    uint64_t generation = 0;
};

uint64_t now_ms()
{
    CmsTimestamp t;
    cmsTms_get(&t);
    // Widened before the multiplication, which would overflow 32 bits after about 49 days; 5 s and
    // 250000000 ns give 5250.
    return static_cast<uint64_t>(t.sec) * 1000u + t.nsec / 1000000u;
}

} // namespace

extern "C" {

CmsRet cmsTmr_init(void **tmrHandle)
{
    if (tmrHandle == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    *tmrHandle = new (std::nothrow) TimerList;
    return *tmrHandle != nullptr ? CMSRET_SUCCESS : CMSRET_RESOURCE_EXCEEDED;
}

void cmsTmr_cleanup(void **tmrHandle)
{
    if (tmrHandle == nullptr)
        return;
    // Pending events are discarded without running their handlers, and their contexts are not
    // freed.
    delete static_cast<TimerList *>(*tmrHandle);
    *tmrHandle = nullptr;
}

CmsRet cmsTmr_set(void *tmrHandle, CmsEventHandler handler, void *ctxData, UINT32 ms,
                  const char *name)
{
    auto *tl = static_cast<TimerList *>(tmrHandle);
    if (tl == nullptr || handler == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    TimerEvent ev{now_ms() + ms, handler, ctxData, {0}, tl->generation};
    cmsUtl_strncpy(ev.name, name, sizeof ev.name);
    auto it = tl->events.begin();
    // Passing equal times keeps the order of setting: with 100 and 200 queued, a new 100 lands
    // between them.
    while (it != tl->events.end() && it->due_ms <= ev.due_ms)
        ++it;
    tl->events.insert(it, ev);
    return CMSRET_SUCCESS;
}

void cmsTmr_cancel(void *tmrHandle, CmsEventHandler handler, void *ctxData)
{
    auto *tl = static_cast<TimerList *>(tmrHandle);
    if (tl == nullptr)
        return;
    // Removes every event with this pair, not just the first.
    tl->events.remove_if(
        [&](const TimerEvent &e) { return e.handler == handler && e.ctx == ctxData; });
}

UINT32 cmsTmr_getTimeToNextEvent(const void *tmrHandle)
{
    auto *tl = static_cast<const TimerList *>(tmrHandle);
    if (tl == nullptr || tl->events.empty())
        return 0xFFFFFFFFu;
    uint64_t now = now_ms();
    uint64_t due = tl->events.front().due_ms;
    return due <= now ? 0 : static_cast<UINT32>(due - now);
}

CmsRet cmsTmr_getTimeRemaining(const void *tmrHandle, CmsEventHandler handler, void *ctxData,
                               UINT32 *ms)
{
    auto *tl = static_cast<const TimerList *>(tmrHandle);
    if (ms != nullptr)
        *ms = 0;
    if (tl == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    // The list is sorted, so the first match is the one due soonest.
    for (const TimerEvent &e : tl->events) {
        if (e.handler != handler || e.ctx != ctxData)
            continue;
        uint64_t now = now_ms();
        if (ms != nullptr)
            *ms = e.due_ms <= now ? 0 : static_cast<UINT32>(e.due_ms - now);
        return CMSRET_SUCCESS;
    }
    return CMSRET_OBJECT_NOT_FOUND;
}

UINT32 cmsTmr_getNumberOfEvents(const void *tmrHandle)
{
    auto *tl = static_cast<const TimerList *>(tmrHandle);
    return tl == nullptr ? 0 : static_cast<UINT32>(tl->events.size());
}

void cmsTmr_executeExpiredEvents(void *tmrHandle)
{
    auto *tl = static_cast<TimerList *>(tmrHandle);
    if (tl == nullptr)
        return;
    // Events that handlers set while this runs wait for the next call, so a handler that
    // re-arms itself with 0 ms cannot keep the loop here.
    uint64_t gen = tl->generation++;
    uint64_t now = now_ms();
    for (;;) {
        // Each round starts again from the front, because the handler just run may have added or
        // cancelled events. With gen 0, events set by handlers carry 1 and are stepped over.
        auto it = tl->events.begin();
        while (it != tl->events.end() && it->due_ms <= now && it->generation > gen)
            ++it;
        if (it == tl->events.end() || it->due_ms > now)
            return;
        // Copied and unlinked before the call, so the handler can set or cancel events, its own
        // included, without touching the one being run.
        TimerEvent ev = *it;
        tl->events.erase(it);
        ev.handler(ev.ctx);
    }
}

} // extern "C"
