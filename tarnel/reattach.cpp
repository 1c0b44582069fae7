/*
 * Holds the message channel's descriptor and recovers it after a close. tarnel_drop_if_closed
 * marks it -1 and arms a timer for tarnel_reattach, which re-arms itself with a longer wait on
 * each failure. Success replaces msgHandle and resets the wait.
 */
#include "reattach.h"

#include "tarnel.h"

#include <algorithm>

#include <sys/socket.h>

namespace
{

// These lines carry the name of main, as they did when the loop wrote them itself.
const char MAIN[] = "main";

int g_comm_fd = -1;
UINT32 g_reattach_ms = kReattachFirstMs;

} // namespace

UINT32 tarnel_reattach_next_wait(UINT32 ms)
{
    // From 100 the waits run 200, 400, 800, 1600, 3200, then stay at 5000.
    return std::min(ms * 2, kReattachMaxMs);
}

int tarnel_comm_fd()
{
    return g_comm_fd;
}

void tarnel_comm_opened()
{
    cmsMsg_getEventHandle(msgHandle, &g_comm_fd);
}

void tarnel_reattach(void *ctx)
{
    (void)ctx;
    void *fresh = nullptr;
    if (cmsMsg_initWithFlags(TARNEL_EID, 0, &fresh) != CMSRET_SUCCESS) {
        g_reattach_ms = tarnel_reattach_next_wait(g_reattach_ms);
        cmsTmr_set(tmrHandle, tarnel_reattach, nullptr, g_reattach_ms, "reattach");
        return;
    }
    cmsMsg_cleanup(&msgHandle);
    msgHandle = fresh;
    tarnel_comm_opened();
    g_reattach_ms = kReattachFirstMs;
    TLOG_AS(MAIN, DECISION, "message channel open again, fd=%d", g_comm_fd);
    tarnel_registerInterestInEvent();
    tarnel_resend_reboot();
}

void tarnel_drop_if_closed()
{
    char c;
    // Zero means end of stream; waiting data gives 1, and an idle channel or descriptor -1 gives
    // -1. Peeking leaves the byte for the message reader.
    if (recv(g_comm_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0)
        return;
    TLOG_AS(MAIN, ERROR, "message channel closed by the management daemon, fd=%d", g_comm_fd);
    g_comm_fd = -1;
    cmsTmr_set(tmrHandle, tarnel_reattach, nullptr, g_reattach_ms, "reattach");
}
