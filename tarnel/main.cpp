// The upgrade daemon's program: attaches to the management platform, registers for clock-state
// events, loads the configuration and serves timers and management messages in one select loop.
// When the management daemon goes away, its channel is opened again as soon as it is back.
#include "clock.h"
#include "file_replace.h"
#include "reattach.h"
#include "signals.h"
#include "tarnel.h"
#include "upgrade_record.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/select.h>
#include <unistd.h>

namespace
{

// Start-up and loop lines carry the name of main, whichever helper writes them.
const char MAIN[] = "main";

const UINT32 kPeriodSec = 30;
const UINT32 kRolloverSec = 60;
const UINT32 kCatchUpSec = 600;
void parse_options(int argc, char **argv)
{
    opterr = 0; // the daemon logs unknown options itself
    int c;
    while ((c = getopt(argc, argv, "m:t:h:f:")) != -1) {
        switch (c) {
        case 'm':
            shmId = atoi(optarg);
            break;
        case 't':
            g_debug_dl_fw_day = atoi(optarg);
            break;
        case 'h':
            g_debug_dl_fw_hour = atoi(optarg);
            break;
        case 'f':
            g_debug_dl_fw_min = atoi(optarg);
            break;
        default:
            TLOG_AS(MAIN, DECISION, "unrecognized option %c, ignore", c);
            break;
        }
    }
}

// Only logs: a "now" well past the period boundary, or a clock that stepped back.
void check_clock(const CmsTimestamp *lastPeriodicTs)
{
    CmsTimestamp now, expire, tv;
    cmsTms_get(&now);
    expire = *lastPeriodicTs;
    expire.sec += kPeriodSec;
    cmsTms_delta(&expire, &now, &tv);
    if (tv.sec <= kRolloverSec)
        return;
    TLOG_AS(MAIN, TRACE, "Rollover detected. tv.tv_sec =%d", static_cast<int>(tv.sec));
    TLOG_AS(MAIN, TRACE, "nowTS=%u.%u lastPeriodicTs=%u.%u expireTS=%u.%u", now.sec, now.nsec,
            lastPeriodicTs->sec, lastPeriodicTs->nsec, expire.sec, expire.nsec);
}

// Period bookkeeping of a time-out turn.
void advance_period(CmsTimestamp *lastPeriodicTs)
{
    CmsTimestamp now, elapsed;
    cmsTms_get(&now);
    cmsTms_delta(&now, lastPeriodicTs, &elapsed);
    if (elapsed.sec < kPeriodSec)
        return;
    lastPeriodicTs->sec += kPeriodSec;
    if (elapsed.sec < kCatchUpSec || (elapsed.sec == kCatchUpSec && elapsed.nsec == 0))
        return;
    lastPeriodicTs->sec = now.sec + kPeriodSec;
    lastPeriodicTs->nsec = 0;
    TLOG_AS(MAIN, DECISION, "catch up, jump to lastPeriodicTs=%u.%u", lastPeriodicTs->sec, 0u);
}

// The dump is written at most once per kDumpIntervalMs: a storm of requests cannot fill the
// log. A request that comes sooner waits for the interval's end and is served then, so the
// last request always gets its dump.
const long long kDumpIntervalMs = 1000;
long long g_last_dump_ms = -kDumpIntervalMs;

// Milliseconds until a pending request may be served.
UINT32 dump_wait_ms()
{
    const long long left = g_last_dump_ms + kDumpIntervalMs - tarnel_monotonic_ms();
    return left > 0 ? static_cast<UINT32>(left) : 0;
}

void serve_dump()
{
    if (!tarnel_dump_pending() || dump_wait_ms() > 0 || !tarnel_take_dump_request())
        return;
    tarnel_debug();
    g_last_dump_ms = tarnel_monotonic_ms();
}

// Waits for the message socket or the next timer. SIGUSR1 is held back from the look at the
// dump request to the start of the wait, so a request that lands in between ends the wait
// instead of waiting for the next event.
int wait_for_event(fd_set *readFds)
{
    sigset_t usr1, open_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &open_mask);
    UINT32 ms = cmsTmr_getTimeToNextEvent(tmrHandle);
    if (tarnel_dump_pending())
        ms = std::min(ms, dump_wait_ms()); // asked for while a handler ran: serve it when due
    struct timespec tm;
    tm.tv_sec = static_cast<time_t>(ms / 1000);
    tm.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    const int commFd = tarnel_comm_fd();
    FD_ZERO(readFds);
    if (commFd >= 0)
        FD_SET(commFd, readFds);
    int n = pselect(commFd + 1, readFds, nullptr, nullptr, &tm, &open_mask);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    return n;
}

// The data model is attached through the message channel, so start-up waits for it: a
// management daemon that is not there yet (it starts later, or restarts) is tried again, the
// failure logged once, the waits growing to kReattachMaxMs.
void open_channel()
{
    UINT32 wait = kReattachFirstMs;
    for (bool told = false;; told = true) {
        CmsRet ret = cmsMsg_initWithFlags(TARNEL_EID, 0, &msgHandle);
        if (ret == CMSRET_SUCCESS)
            return;
        if (!told)
            TLOG_AS(MAIN, ERROR, "cmsMsg_init failed, ret=%d; trying again", ret);
        tarnel_pause_ms(wait);
        wait = tarnel_reattach_next_wait(wait);
    }
}

[[noreturn]] void run_loop(CmsTimestamp lastPeriodicTs)
{
    fd_set readFds;
    for (;;) {
        check_clock(&lastPeriodicTs);
        int n = wait_for_event(&readFds);
        const int commFd = tarnel_comm_fd(); // the channel this wait watched
        cmsTmr_executeExpiredEvents(tmrHandle);
        serve_dump();
        if (n < 0)
            continue;
        if (n > 0) {
            if (commFd >= 0 && FD_ISSET(commFd, &readFds)) {
                tarnel_processMessageFromSmd();
                tarnel_drop_if_closed();
            }
            continue;
        }
        advance_period(&lastPeriodicTs);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything that can wait (registration, the configuration lock): a dump request
    // during start-up is served once the loop runs, instead of ending the process.
    tarnel_install_signals();
    cmsLog_initWithName(TARNEL_EID, "tarnel");
    std::printf("tarnel start now\n");
    std::fflush(stdout);
    parse_options(argc, argv);

    CmsRet ret = cmsTmr_init(&tmrHandle);
    if (ret != CMSRET_SUCCESS) {
        TLOG(ERROR, "cmsTmr_init failed, ret=%d", ret);
        return -1;
    }
    open_channel();
    ret = cmsMdm_init(TARNEL_EID, msgHandle, &shmId);
    if (ret != CMSRET_SUCCESS) {
        cmsMsg_cleanup(&msgHandle);
        cmsLog_cleanup();
        TLOG(ERROR, "cmsMdm_init error ret=%d", ret);
        return -1;
    }
    tarnel_registerInterestInEvent();

    tarnel_comm_opened();
    CmsTimestamp lastPeriodicTs;
    cmsTms_get(&lastPeriodicTs);

    tarnel_remove_stale_temps();
    if (tarnel_init() == -1) {
        TLOG(ERROR, "tarnel_init failed, exit");
        return -1;
    }
    tarnel_resume_upgrade();
    run_loop(lastPeriodicTs);
}
