// Bus connection: connect and greet, reconnect, release, and the status texts.
#include "ubus_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

// Indexed by enum ubus_msg_status: code 3 gives "Method not found". The static_assert below
// catches a missing text, but not two texts in the wrong order.
const char *const status_text[] = {
    "Success",
    "Invalid command",
    "Invalid argument",
    "Method not found",
    "Not found",
    "No response",
    "Permission denied",
    "Request timed out",
    "Operation not supported",
    "Unknown error",
    "Connection failed",
    "Out of memory",
    "Parsing message data failed",
    "System error",
};

// Fails on EAGAIN as well as on end of stream, so it needs a blocking descriptor; read_all in
// libubus_io.cpp serves the non-blocking one.
int read_exact(int fd, void *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + got, len - got);
        if (n > 0)
            got += n;
        else if (n == 0 || errno != EINTR)
            return -1;
    }
    return 0;
}

// The broker greets every new client with HELLO, whose peer field is our client id.
int read_hello(int fd, uint32_t *id)
{
    uint8_t head[sizeof(struct ubus_msghdr) + sizeof(struct blob_attr)];
    if (read_exact(fd, head, sizeof(head)) < 0)
        return -1;
    struct ubus_msghdr hdr;
    memcpy(&hdr, head, sizeof(hdr));
    uint32_t id_len;
    memcpy(&id_len, head + sizeof(hdr), sizeof(id_len));
    size_t len = ubus_body_len(id_len);
    if (!len || hdr.version != 0 || hdr.type != UBUS_MSG_HELLO || ntohl(hdr.peer) <= 1)
        return -1;
    // len counts the blob header that is already in head, so only the rest is discarded: 600
    // remaining bytes go in reads of 256, 256 and 88. Left unread, they would be taken for the
    // next message's header.
    for (size_t left = len - sizeof(struct blob_attr); left > 0;) {
        char skip[256];
        size_t n = left < sizeof(skip) ? left : sizeof(skip);
        if (read_exact(fd, skip, n) < 0)
            return -1;
        left -= n;
    }
    *id = ntohl(hdr.peer);
    return 0;
}

int open_socket(const char *path)
{
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The path also needs room for its terminating NUL, hence >= and not >.
    if (!path || strlen(path) >= sizeof(sun.sun_path))
        return -1;
    strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do {
        r = connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_socket(struct ubus_context *ctx, const char *path)
{
    int fd = open_socket(path ? path : ubus_default_socket_path());
    if (fd < 0)
        return -1;
    uint32_t id;
    // O_NONBLOCK comes after the greeting because read_exact treats EAGAIN as failure. ctx is
    // filled in only once both steps succeed, so a failed attempt leaves sock.fd as it was.
    if (read_hello(fd, &id) < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    ctx->sock.fd = fd;
    ctx->sock.eof = false;
    ctx->sock.error = false;
    ctx->local_id = id;
    return 0;
}

void close_socket(struct ubus_context *ctx)
{
    // The loop has to forget the descriptor before it is closed, since its number may be reused by
    // the next open.
    uloop_fd_delete(&ctx->sock);
    if (ctx->sock.fd >= 0)
        close(ctx->sock.fd);
    ctx->sock.fd = -1;
}

void default_connection_lost(struct ubus_context *ctx)
{
    if (ctx->sock.registered)
        uloop_end();
}

void drop_pending(struct ubus_context *ctx)
{
    struct ubus_pending_msg *pm, *tmp;
    list_for_each_entry_safe(pm, tmp, &ctx->pending, list)
    {
        list_del(&pm->list);
        free(pm->data);
        free(pm);
    }
}

} // namespace

static_assert(ARRAY_SIZE(status_text) == __UBUS_STATUS_LAST, "one text per status");

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
    // Wipes the whole context, so it must not be used on one that is still connected. A
    // connection_lost handler has to be set after this call, as connect_cb does.
    memset(ctx, 0, sizeof(*ctx));
    ctx->sock.fd = -1;
    INIT_LIST_HEAD(&ctx->requests);
    INIT_LIST_HEAD(&ctx->pending);
    ubus_objects_init(ctx);
    ubus_io_init(ctx);
    ctx->connection_lost = default_connection_lost;
    uloop_init();
    return connect_socket(ctx, path);
}

struct ubus_context *ubus_connect(const char *path)
{
    auto *ctx = static_cast<struct ubus_context *>(calloc(1, sizeof(struct ubus_context)));
    if (!ctx)
        return nullptr;
    if (ubus_connect_ctx(ctx, path) < 0) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
    close_socket(ctx);
    // Queued calls carry the peer and sequence numbers of the old connection, which mean nothing
    // on the new one.
    drop_pending(ctx);
    if (connect_socket(ctx, path) < 0)
        return UBUS_STATUS_CONNECTION_FAILED;
    return ubus_readd_objects(ctx);
}

// Leaves ctx itself allocated, which suits a context in the caller's own memory; ubus_free adds
// the free for one made by ubus_connect.
void ubus_shutdown(struct ubus_context *ctx)
{
    if (!ctx)
        return;
    close_socket(ctx);
    uloop_timeout_cancel(&ctx->pending_timer);
    drop_pending(ctx);
    blob_buf_free(&ubus_b);
}

void ubus_free(struct ubus_context *ctx)
{
    if (!ctx)
        return;
    ubus_shutdown(ctx);
    free(ctx);
}

const char *ubus_strerror(int error)
{
    // Like the texts of other libraries, unknown codes share one buffer.
    static char unknown[32];
    if (error >= 0 && error < __UBUS_STATUS_LAST)
        return status_text[error];
    // The longest text, "Unknown error: -2147483648", takes 26 characters and a NUL, so it fits.
    // The next unknown code overwrites it.
    snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
    return unknown;
}
