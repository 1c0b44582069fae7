// Message channel to smd over its Unix-domain socket.
#include "cms_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

// How long cmsMsg_sendAndGetReply waits for smd.
const UINT32 kReplyWaitMs = 10000;

struct MsgChannel {
    int fd = -1;
    CmsEntityId eid = 0;
    // Messages that arrived while a reply was awaited; handed out before the socket is read.
    // A wake-up sent to the channel itself makes the socket readable for them (exchange).
    std::deque<CmsMsgHeader *> pending;
};

uint64_t real_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits up to timeoutMs for a message on the socket itself.
CmsRet receive_socket(MsgChannel *ch, CmsMsgHeader **msg, UINT32 timeoutMs)
{
    uint64_t deadline = real_now_ms() + timeoutMs;
    for (;;) {
        uint64_t now = real_now_ms();
        uint64_t left = deadline > now ? deadline - now : 0;
        struct pollfd p = {ch->fd, POLLIN, 0};
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return CMSRET_INTERNAL_ERROR;
        if (n == 0)
            return CMSRET_TIMED_OUT;
        int rc = cms::read_message(ch->fd, msg);
        if (rc == 1)
            return CMSRET_DISCONNECTED;
        return rc == 0 ? CMSRET_SUCCESS : CMSRET_INTERNAL_ERROR;
    }
}

bool is_reply_to(const CmsMsgHeader *reply, const CmsMsgHeader *req)
{
    return (reply->flags & CMS_MSG_FLAG_RESPONSE) && reply->type == req->type &&
           reply->src == req->dst;
}

bool is_wake(const CmsMsgHeader *m)
{
    return m->type == CMS_MSG_WAKE;
}

// The channel's own traffic, which no caller sees: wake-ups and the answer to the
// identification. Takes and frees `m` when it is such a message; a refusal of the
// identification is reported as the refusal's status.
bool own_message(CmsMsgHeader *m, CmsRet *refused)
{
    if (m->type == CMS_MSG_HELLO && (m->flags & CMS_MSG_FLAG_RESPONSE)) {
        if (m->wordData != CMSRET_SUCCESS)
            *refused = static_cast<CmsRet>(m->wordData);
    } else if (!is_wake(m)) {
        return false;
    }
    cmsMem_free(m);
    return true;
}

// The messages kept by an exchange are no longer on the socket, so a caller that waits for the
// event handle would not see them: a wake-up relayed back to this channel makes it readable.
void wake_for_pending(MsgChannel *ch)
{
    if (ch->pending.empty() || ch->eid == 0)
        return;
    CmsMsgHeader wake;
    std::memset(&wake, 0, sizeof wake);
    wake.type = CMS_MSG_WAKE;
    wake.src = ch->eid;
    wake.dst = ch->eid;
    cms::write_message(ch->fd, &wake);
}

// Sends `req` and waits for its reply, keeping other messages for later; the reply is freed.
CmsRet exchange_inner(MsgChannel *ch, const CmsMsgHeader *req, UINT32 waitMs, UINT32 *status)
{
    if (cms::write_message(ch->fd, req) != 0)
        return CMSRET_DISCONNECTED;
    uint64_t deadline = real_now_ms() + waitMs;
    for (;;) {
        uint64_t now = real_now_ms();
        if (now >= deadline)
            return CMSRET_TIMED_OUT;
        CmsMsgHeader *m = nullptr;
        CmsRet ret = receive_socket(ch, &m, static_cast<UINT32>(deadline - now));
        if (ret != CMSRET_SUCCESS)
            return ret;
        if (is_reply_to(m, req)) {
            *status = m->wordData;
            cmsMem_free(m);
            return CMSRET_SUCCESS;
        }
        CmsRet refused = CMSRET_SUCCESS;
        if (!own_message(m, &refused))
            ch->pending.push_back(m);
        else if (refused != CMSRET_SUCCESS)
            return refused;
    }
}

CmsRet exchange(MsgChannel *ch, const CmsMsgHeader *req, UINT32 waitMs, UINT32 *status)
{
    CmsRet ret = exchange_inner(ch, req, waitMs, status);
    wake_for_pending(ch);
    return ret;
}

int connect_smd()
{
    std::string path = cms::root_path(CMS_SMD_SOCKET);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    cms::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        return -1;
    if (connect(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return fd.release();
}

void destroy(MsgChannel *ch)
{
    for (CmsMsgHeader *m : ch->pending)
        cmsMem_free(m);
    if (ch->fd >= 0)
        close(ch->fd);
    delete ch;
}

} // namespace

extern "C" {

CmsRet cmsMsg_initWithFlags(CmsEntityId eid, UINT32 flags, void **msgHandle)
{
    (void)flags;
    if (msgHandle == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    *msgHandle = nullptr;
    int fd = connect_smd();
    if (fd < 0)
        return CMSRET_INTERNAL_ERROR;
    auto *ch = new (std::nothrow) MsgChannel;
    if (ch == nullptr) {
        close(fd);
        return CMSRET_RESOURCE_EXCEEDED;
    }
    ch->fd = fd;
    ch->eid = eid;
    // The identification is sent, not waited for: its answer is read with the first message
    // that comes, so that a caller's wait for the channel never depends on smd answering.
    CmsMsgHeader hello;
    std::memset(&hello, 0, sizeof hello);
    hello.type = CMS_MSG_HELLO;
    hello.src = eid;
    hello.dst = EID_SMD;
    hello.flags = CMS_MSG_FLAG_REQUEST;
    if (cms::write_message(ch->fd, &hello) != 0) {
        destroy(ch);
        return CMSRET_DISCONNECTED;
    }
    *msgHandle = ch;
    return CMSRET_SUCCESS;
}

void cmsMsg_cleanup(void **msgHandle)
{
    if (msgHandle == nullptr || *msgHandle == nullptr)
        return;
    destroy(static_cast<MsgChannel *>(*msgHandle));
    *msgHandle = nullptr;
}

CmsRet cmsMsg_getEventHandle(const void *msgHandle, void *eventHandle)
{
    if (msgHandle == nullptr || eventHandle == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    *static_cast<int *>(eventHandle) = static_cast<const MsgChannel *>(msgHandle)->fd;
    return CMSRET_SUCCESS;
}

CmsRet cmsMsg_receiveWithTimeout(void *msgHandle, CmsMsgHeader **buf, UINT32 timeoutMs)
{
    auto *ch = static_cast<MsgChannel *>(msgHandle);
    if (ch == nullptr || buf == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    *buf = nullptr;
    if (!ch->pending.empty()) {
        *buf = ch->pending.front();
        ch->pending.pop_front();
        return CMSRET_SUCCESS;
    }
    uint64_t deadline = real_now_ms() + timeoutMs;
    for (;;) {
        uint64_t now = real_now_ms();
        CmsRet ret =
            receive_socket(ch, buf, static_cast<UINT32>(deadline > now ? deadline - now : 0));
        if (ret != CMSRET_SUCCESS)
            return ret;
        CmsRet refused = CMSRET_SUCCESS;
        if (!own_message(*buf, &refused))
            return CMSRET_SUCCESS;
        *buf = nullptr;
        if (refused != CMSRET_SUCCESS)
            return refused;
    }
}

CmsRet cmsMsg_send(void *msgHandle, const CmsMsgHeader *buf)
{
    auto *ch = static_cast<MsgChannel *>(msgHandle);
    if (ch == nullptr || buf == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    return cms::write_message(ch->fd, buf) == 0 ? CMSRET_SUCCESS : CMSRET_DISCONNECTED;
}

CmsRet cmsMsg_sendReply(void *msgHandle, const CmsMsgHeader *msg, CmsRet retCode)
{
    if (msg == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    CmsMsgHeader reply;
    std::memset(&reply, 0, sizeof reply);
    reply.type = msg->type;
    reply.src = msg->dst;
    reply.dst = msg->src;
    reply.flags = CMS_MSG_FLAG_RESPONSE;
    reply.sequenceNumber = msg->sequenceNumber;
    reply.wordData = static_cast<UINT32>(retCode);
    return cmsMsg_send(msgHandle, &reply);
}

CmsRet cmsMsg_sendAndGetReply(void *msgHandle, const CmsMsgHeader *buf)
{
    auto *ch = static_cast<MsgChannel *>(msgHandle);
    if (ch == nullptr || buf == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    UINT32 status = 0;
    CmsRet ret = exchange(ch, buf, kReplyWaitMs, &status);
    return ret != CMSRET_SUCCESS ? ret : static_cast<CmsRet>(status);
}

CmsRet cmsUtil_sendRequestRebootMsg(void *msgHandle)
{
    auto *ch = static_cast<MsgChannel *>(msgHandle);
    if (ch == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    CmsMsgHeader req;
    std::memset(&req, 0, sizeof req);
    req.type = CMS_MSG_REBOOT_SYSTEM;
    req.src = ch->eid;
    req.dst = EID_SMD;
    req.flags = CMS_MSG_FLAG_REQUEST;
    return cmsMsg_sendAndGetReply(msgHandle, &req);
}

} // extern "C"
