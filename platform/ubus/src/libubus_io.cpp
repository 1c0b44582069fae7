// Socket input and output of a bus connection, and routing of received messages.
#include "ubus_internal.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace
{

// An interrupted wait reports 0, just like a timeout, so callers have to try again. A hang-up
// counts as ready and shows in the read or send that follows.
int wait_fd(int fd, short events, int timeout_ms)
{
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR)
        return 0;
    return r;
}

// Sends all of iov; a full socket buffer is waited out rather than splitting a message.
int write_all(int fd, struct iovec *iov, int cnt)
{
    while (cnt > 0) {
        struct msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = cnt;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_fd(fd, POLLOUT, -1) < 0)
                    return -1;
                continue;
            }
            return -1;
        }
        // A short send can stop inside either part. With an 8-byte header and a 20-byte body, n =
        // 12 uses up the header and leaves 4, so the body resumes at offset 4 with 16 bytes to go.
        // The caller's iov is changed on the way.
        while (cnt > 0 && size_t(n) >= iov->iov_len) {
            n -= iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= n;
        }
    }
    return 0;
}

// 1: all len bytes read; 0: nothing available and first_may_fail; -1: end of stream or error.
// Once a message has begun, the rest of it is waited for.
int read_all(int fd, void *buf, size_t len, bool first_may_fail)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + got, len - got);
        if (n > 0) {
            got += n;
            continue;
        }
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // Only a read that has taken no byte yet may give up here; returning 0 after part of a
        // header would lose those bytes and put the stream out of step.
        if (got == 0 && first_may_fail)
            return 0;
        if (wait_fd(fd, POLLIN, -1) < 0)
            return -1;
    }
    return 1;
}

// Reads one message; the body is malloc'd and handed to the caller.
int recv_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr **body)
{
    uint8_t head[sizeof(struct ubus_msghdr) + sizeof(struct blob_attr)];
    int r = read_all(ctx->sock.fd, head, sizeof(head), true);
    if (r <= 0)
        return r;
    memcpy(hdr, head, sizeof(*hdr));
    // From here on seq and peer are in host order, and ubus_send_msg converts them back. id_len
    // stays in wire order because the blob accessors convert it themselves.
    hdr->seq = ntohs(hdr->seq);
    hdr->peer = ntohl(hdr->peer);
    uint32_t id_len;
    memcpy(&id_len, head + sizeof(*hdr), sizeof(id_len));
    size_t len = ubus_body_len(id_len);
    // Without a usable length the start of the next message is unknown, so the stream is given up.
    if (!len)
        return -1;
    auto *b = static_cast<struct blob_attr *>(malloc((len + 3) & ~size_t(3)));
    if (!b)
        return -1;
    b->id_len = id_len;
    // len includes the 4-byte blob header already read: for len = 20, another 16 bytes go into
    // b->data.
    if (read_all(ctx->sock.fd, b->data, len - sizeof(*b), false) < 0) {
        free(b);
        return -1;
    }
    *body = b;
    return 1;
}

// The request a reply answers; *idx tells a notification's answering party.
struct ubus_request *find_request(struct ubus_context *ctx, struct ubus_msghdr *hdr, int *idx)
{
    struct ubus_request *req;
    list_for_each_entry(req, &ctx->requests, list)
    {
        if (req->seq != hdr->seq)
            continue;
        *idx = req->notify ? ubus_notify_index(req, hdr->peer) : 0;
        // The sequence number alone is not enough: a plain request must also be answered by the
        // peer it went to. A notification can have several answering parties, so its sender is
        // looked up instead, and a negative index rules the reply out.
        if (req->notify ? *idx >= 0 : req->peer == hdr->peer)
            return req;
    }
    return nullptr;
}

void request_complete(struct ubus_context *ctx, struct ubus_request *req, int status)
{
    (void)ctx;
    // Unlinked and marked before the callback, so that the callback sees a finished request and a
    // further reply no longer finds it.
    list_del_init(&req->list);
    req->status_msg = true;
    req->status_code = status;
    if (req->complete_cb)
        req->complete_cb(req, status);
}

void process_reply(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data,
                   struct blob_attr **tb)
{
    int idx;
    struct ubus_request *req = find_request(ctx, hdr, &idx);
    if (!req)
        return;
    if (hdr->type == UBUS_MSG_STATUS) {
        int status = tb[UBUS_ATTR_STATUS] ? int(blob_get_u32(tb[UBUS_ATTR_STATUS]))
                                          : UBUS_STATUS_INVALID_ARGUMENT;
        // A plain request ends with its first status. A notification ends only when
        // ubus_process_notify_status returns true, and that call may change the final status.
        if (!req->notify || ubus_process_notify_status(req, idx, tb, &status))
            request_complete(ctx, req, status);
        return;
    }
    // A raw handler gets the whole body and shuts out data_cb. Object registration uses it because
    // the ids it needs lie outside UBUS_ATTR_DATA.
    if (req->raw_data_cb) {
        req->raw_data_cb(req, hdr->type, data);
        return;
    }
    struct blob_attr *d = tb[UBUS_ATTR_DATA];
    if (req->data_cb && d && ubus_blobmsg_valid(blob_data(d), blob_len(d), false))
        req->data_cb(req, hdr->type, d);
}

void queue_pending(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data)
{
    auto *pm = static_cast<struct ubus_pending_msg *>(calloc(1, sizeof(struct ubus_pending_msg)));
    // sock_cb and ubus_poll_socket free data as soon as ubus_process_msg returns, so the queue
    // needs its own copy.
    struct blob_attr *copy = blob_memdup(data);
    if (!pm || !copy) {
        free(pm);
        free(copy);
        return;
    }
    pm->hdr = *hdr;
    pm->data = copy;
    list_add_tail(&pm->list, &ctx->pending);
}

void process_object_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data)
{
    if (hdr->type == UBUS_MSG_INVOKE)
        ubus_process_invoke(ctx, hdr, data);
    else
        ubus_process_watch(ctx, hdr, data);
}

void pending_timer_cb(struct uloop_timeout *t)
{
    ubus_process_pending(container_of(t, struct ubus_context, pending_timer));
}

void sock_cb(struct uloop_fd *u, unsigned int events)
{
    (void)events;
    auto *ctx = container_of(u, struct ubus_context, sock);
    // Calls queued earlier run before newer messages are read, which keeps them in order of
    // arrival.
    ubus_process_pending(ctx);
    struct ubus_msghdr hdr;
    struct blob_attr *data;
    int r;
    while ((r = recv_msg(ctx, &hdr, &data)) > 0) {
        ubus_process_msg(ctx, &hdr, data);
        free(data);
    }
    if (r < 0)
        ubus_handle_eof(ctx);
}

} // namespace

struct blob_buf ubus_b;

int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *body, int type,
                  uint32_t peer)
{
    if (ctx->sock.fd < 0 || blob_pad_len(body) > UBUS_MAX_MSGLEN)
        return -1;
    struct ubus_msghdr hdr;
    hdr.version = 0;
    hdr.type = uint8_t(type);
    hdr.seq = htons(seq);
    hdr.peer = htonl(peer);
    struct iovec iov[2] = {{&hdr, sizeof(hdr)}, {body, blob_raw_len(body)}};
    return write_all(ctx->sock.fd, iov, 2);
}

void ubus_process_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data)
{
    struct blob_attr *tb[UBUS_ATTR_MAX];
    if (hdr->version != 0)
        return;
    // A monitor copy has attributes of its own; the callback checks them.
    if (hdr->type == UBUS_MSG_MONITOR) {
        if (ctx->monitor_cb)
            ctx->monitor_cb(ctx, hdr->seq, data);
        return;
    }
    if (!ubus_msg_parse(data, tb))
        return;
    switch (hdr->type) {
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
        process_reply(ctx, hdr, data, tb);
        break;
    case UBUS_MSG_INVOKE:
    case UBUS_MSG_NOTIFY:
    case UBUS_MSG_UNSUBSCRIBE:
        // Calls that arrive while we wait for an answer run once the outermost wait is over.
        if (ctx->stack_depth > 0)
            queue_pending(ctx, hdr, data);
        else
            process_object_msg(ctx, hdr, data);
        break;
    default:
        break;
    }
}

void ubus_process_pending(struct ubus_context *ctx)
{
    while (!list_empty(&ctx->pending) && ctx->stack_depth == 0) {
        auto *pm = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
        // The entry leaves the list before its handler runs; if the handler gets back here through
        // a nested call, that call starts with the next entry instead of running this one twice.
        list_del(&pm->list);
        process_object_msg(ctx, &pm->hdr, pm->data);
        free(pm->data);
        free(pm);
    }
}

void ubus_handle_eof(struct ubus_context *ctx)
{
    // Set first, so that a callback below that polls the socket gets -1 at once.
    ctx->sock.eof = true;
    struct ubus_request *req, *tmp;
    list_for_each_entry_safe(req, tmp, &ctx->requests, list)
    {
        request_complete(ctx, req, UBUS_STATUS_TIMEOUT);
    }
    // The socket has not been taken out of the loop yet, and default_connection_lost relies on
    // that when it checks registered. A successful reconnect in the handler clears eof again.
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
    // Unless the handler reconnected, stop watching the dead socket: it would be reported
    // readable over and over.
    if (ctx->sock.eof)
        uloop_fd_delete(&ctx->sock);
}

// Waits up to timeout_ms for one message and processes it. 0: nothing or done; -1: lost.
int ubus_poll_socket(struct ubus_context *ctx, int timeout_ms)
{
    if (ctx->sock.eof || ctx->sock.fd < 0)
        return -1;
    int r = wait_fd(ctx->sock.fd, POLLIN, timeout_ms);
    if (r <= 0)
        return r;
    struct ubus_msghdr hdr;
    struct blob_attr *data;
    r = recv_msg(ctx, &hdr, &data);
    if (r < 0) {
        // Only marks the loss: connection_lost is not run from here, and the caller learns of it
        // through -1.
        ctx->sock.eof = true;
        return -1;
    }
    if (r > 0) {
        ubus_process_msg(ctx, &hdr, data);
        free(data);
    }
    return 0;
}

void ubus_io_init(struct ubus_context *ctx)
{
    ctx->sock.cb = sock_cb;
    ctx->pending_timer.cb = pending_timer_cb;
}
