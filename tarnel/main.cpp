// The upgrade daemon's program: attaches to the management platform, registers for clock-state
// events, loads the configuration and serves timers and management messages in one select loop.
#include "tarnel.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Start-up and loop lines carry the name of main, whichever helper writes them.
#define MAIN_ERR(fmt, ...) log_log(LOG_LEVEL_ERR, "main", __LINE__, fmt, ##__VA_ARGS__)
#define MAIN_DBG(fmt, ...) log_log(LOG_LEVEL_DEBUG, "main", __LINE__, fmt, ##__VA_ARGS__)

namespace
{

// Set by the SIGUSR1 handler, served by the loop: the dump is never written from signal context.
volatile sig_atomic_t g_dump_requested = 0;

const UINT32 kPeriodSec = 30;
const UINT32 kRolloverSec = 60;
const UINT32 kCatchUpSec = 600;

void on_sigusr1(int)
{
    g_dump_requested = 1;
}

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
            MAIN_ERR("unrecognized option %c, ignore", c);
            break;
        }
    }
}

void tarnel_registerInterestInEvent()
{
    auto *msg = static_cast<CmsMsgHeader *>(cmsMem_alloc(sizeof(CmsMsgHeader), ALLOC_ZEROIZE));
    if (msg == nullptr) {
        TLOG_ERR("%s_EVENT_INTEREST for 0x%x failed, ret=%d", "REGISTER",
                 CMS_MSG_TIME_STATE_CHANGED, CMSRET_RESOURCE_EXCEEDED);
        return;
    }
    msg->type = CMS_MSG_REGISTER_EVENT_INTEREST;
    msg->src = TARNEL_EID;
    msg->dst = EID_SMD;
    msg->flags = CMS_MSG_FLAG_REQUEST;
    msg->wordData = CMS_MSG_TIME_STATE_CHANGED;
    CmsRet ret = cmsMsg_sendAndGetReply(msgHandle, msg);
    if (ret != CMSRET_SUCCESS)
        TLOG_ERR("%s_EVENT_INTEREST for 0x%x failed, ret=%d", "REGISTER",
                 CMS_MSG_TIME_STATE_CHANGED, ret);
    else
        TLOG_DBG("%s_EVENT_INTEREST for 0x%x succeeded", "REGISTER", CMS_MSG_TIME_STATE_CHANGED);
    cmsMem_free(msg);
}

void install_signals()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr); // no SA_RESTART: the signal ends the select wait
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
    MAIN_DBG("Rollover detected. tv.tv_sec =%d", static_cast<int>(tv.sec));
    MAIN_DBG("nowTS=%u.%u lastPeriodicTs=%u.%u expireTS=%u.%u", now.sec, now.nsec,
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
    MAIN_ERR("catch up, jump to lastPeriodicTs=%u.%u", lastPeriodicTs->sec, 0u);
}

// A channel whose peer has gone stays readable at end of file: stop watching it, or the loop
// would spin. Timers keep running.
void drop_if_closed(int commFd, fd_set *readFdsMaster)
{
    char c;
    if (recv(commFd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0)
        return;
    MAIN_ERR("message channel closed by the management daemon, fd=%d", commFd);
    FD_CLR(commFd, readFdsMaster);
}

[[noreturn]] void run_loop(int commFd, CmsTimestamp lastPeriodicTs)
{
    fd_set readFdsMaster, readFds;
    FD_ZERO(&readFdsMaster);
    FD_SET(commFd, &readFdsMaster);
    for (;;) {
        readFds = readFdsMaster;
        check_clock(&lastPeriodicTs);
        UINT32 ms = cmsTmr_getTimeToNextEvent(tmrHandle);
        // A request that came in while a handler ran did not interrupt any wait: serve it in
        // this turn instead of after the next event.
        if (g_dump_requested)
            ms = 0;
        struct timeval tm;
        tm.tv_sec = static_cast<time_t>(ms / 1000);
        tm.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        int n = select(commFd + 1, &readFds, nullptr, nullptr, &tm);
        cmsTmr_executeExpiredEvents(tmrHandle);
        if (g_dump_requested) {
            g_dump_requested = 0;
            tarnel_debug();
        }
        if (n < 0)
            continue;
        if (n > 0) {
            if (FD_ISSET(commFd, &readFds)) {
                tarnel_processMessageFromSmd();
                drop_if_closed(commFd, &readFdsMaster);
            }
            continue;
        }
        advance_period(&lastPeriodicTs);
    }
}

} // namespace

int main(int argc, char **argv)
{
    cmsLog_initWithName(TARNEL_EID, "tarnel");
    std::printf("tarnel start now\n");
    std::fflush(stdout);
    parse_options(argc, argv);

    CmsRet ret = cmsTmr_init(&tmrHandle);
    if (ret != CMSRET_SUCCESS) {
        TLOG_ERR("cmsTmr_init failed, ret=%d", ret);
        return -1;
    }
    ret = cmsMsg_initWithFlags(TARNEL_EID, 0, &msgHandle);
    if (ret != CMSRET_SUCCESS) {
        cmsLog_cleanup();
        TLOG_ERR("cmsMsg_init failed, ret=%d", ret);
        return -1;
    }
    ret = cmsMdm_init(TARNEL_EID, msgHandle, &shmId);
    if (ret != CMSRET_SUCCESS) {
        cmsMsg_cleanup(&msgHandle);
        cmsLog_cleanup();
        TLOG_ERR("cmsMdm_init error ret=%d", ret);
        return -1;
    }
    tarnel_registerInterestInEvent();

    int commFd = -1;
    cmsMsg_getEventHandle(msgHandle, &commFd);
    CmsTimestamp lastPeriodicTs;
    cmsTms_get(&lastPeriodicTs);

    if (tarnel_init() == -1) {
        TLOG_ERR("tarnel_init failed, exit");
        return -1;
    }
    install_signals();
    run_loop(commFd, lastPeriodicTs);
}
