// Requests to the broker and to other clients' objects: lookup, invoke, waiting for answers.
#include "ubus_internal.h"

#include <errno.h>
#include <time.h>

namespace
{

// Builds requests in the shared buffer ubus_b, sends them and polls the socket until they are
// answered. A synchronous call fills ubus_b, initialises the request, sends it, sets its callbacks
// and then loops until a final status, the deadline or a failed poll. The order matters:
// initialising wipes the request, and a successful send links it into ctx->requests. Waits can
// nest; stack_depth counts them, and messages left on ctx->pending are taken up when the outermost
// wait ends.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Carries the caller's handler and its argument through the single pointer req->priv; it lives on
// the stack of ubus_lookup for as long as the wait lasts.
struct lookup_priv {
    ubus_lookup_handler_t cb;
    void *priv;
};

void lookup_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)type;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    if (!ubus_msg_parse(msg, tb) || !tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH])
        return;
    struct ubus_object_data obj = {};
    obj.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    obj.type_id = tb[UBUS_ATTR_OBJTYPE] ? blob_get_u32(tb[UBUS_ATTR_OBJTYPE]) : 0;
    // path and signature point into msg and are not copies, so a handler must duplicate what it
    // wants to keep.
    obj.path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
    obj.signature = tb[UBUS_ATTR_SIGNATURE];
    auto *lp = static_cast<struct lookup_priv *>(req->priv);
    if (lp->cb)
        lp->cb(req->ctx, &obj, lp->priv);
}

// Overwrites the caller's id on each answer: with several matches the last one stays, with none
// the value is left untouched.
void lookup_id_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)type;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    if (!ubus_msg_parse(msg, tb) || !tb[UBUS_ATTR_OBJID])
        return;
    *static_cast<uint32_t *>(req->priv) = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

int start_lookup(struct ubus_context *ctx, struct ubus_request *req, const char *path)
{
    blob_buf_init(&ubus_b, 0);
    if (path)
        blob_put_string(&ubus_b, UBUS_ATTR_OBJPATH, path);
    ubus_request_init(ctx, req, 0);
    return ubus_request_send(ctx, req, UBUS_MSG_LOOKUP);
}

// Ends one level of waiting. A nested wait, say depth 2 falling to 1, leaves the pending messages
// to the outer one. With the socket in uloop a 1 ms timer handles them from the event loop;
// otherwise they are handled here, before the caller gets its result.
void leave_wait(struct ubus_context *ctx)
{
    if (--ctx->stack_depth > 0 || list_empty(&ctx->pending))
        return;
    if (ctx->sock.registered)
        uloop_timeout_set(&ctx->pending_timer, 1);
    else
        ubus_process_pending(ctx);
}

} // namespace

void ubus_request_init(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer)
{
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list);
    INIT_LIST_HEAD(&req->pending);
    req->peer = peer;
    req->ctx = ctx;
    req->fd = -1;
}

// Sends what ubus_b holds as a request; on success the request waits for its answer.
int ubus_request_send(struct ubus_context *ctx, struct ubus_request *req, int type)
{
    if (!ubus_b.head)
        return UBUS_STATUS_NO_MEMORY;
    // A lost connection fails a request as a failed send does.
    if (ctx->sock.eof)
        return UBUS_STATUS_INVALID_ARGUMENT;
    req->seq = ++ctx->request_seq;
    if (ubus_send_msg(ctx, req->seq, ubus_b.head, type, req->peer) < 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Linked only after a successful send, so callers can return on an error without unlinking the
    // request.
    list_add_tail(&req->list, &ctx->requests);
    return 0;
}

// A timeout of zero or less sets no deadline. The deadline is fixed once, so other traffic cannot
// extend it: with 1000, a poll that comes back after 300 ms is followed by a wait of 700.
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
    int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
    int status = UBUS_STATUS_OK;
    ctx->stack_depth++;
    while (!req->status_msg) {
        int wait = -1;
        if (timeout > 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                status = UBUS_STATUS_TIMEOUT;
                break;
            }
            wait = int(left);
        }
        if (ubus_poll_socket(ctx, wait) < 0) {
            status = UBUS_STATUS_CONNECTION_FAILED;
            break;
        }
    }
    // An unanswered request must leave ctx->requests here, because the synchronous callers keep it
    // on their stack.
    if (!req->status_msg)
        ubus_abort_request(ctx, req);
    else
        status = req->status_code;
    leave_wait(ctx);
    return status;
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
    (void)ctx;
    // An answer may already have come in while another call was waiting.
    if (req->status_msg && req->complete_cb)
        req->complete_cb(req, req->status_code);
}

void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
    (void)ctx;
    list_del_init(&req->list);
    req->cancelled = true;
}

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                         struct blob_attr *msg, struct ubus_request *req, int fd)
{
    ubus_request_init(ctx, req, obj);
    // Passing a descriptor along with a call is not supported by this bus.
    if (fd >= 0)
        return UBUS_STATUS_NOT_SUPPORTED;
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, obj);
    if (method)
        blob_put_string(&ubus_b, UBUS_ATTR_METHOD, method);
    // Only the contents of msg are wrapped, not its header; a null msg still gives an empty data
    // attribute.
    if (!blob_put(&ubus_b, UBUS_ATTR_DATA, msg ? blob_data(msg) : nullptr,
                  msg ? (unsigned int)blob_len(msg) : 0))
        return UBUS_STATUS_INVALID_ARGUMENT;
    return ubus_request_send(ctx, req, UBUS_MSG_INVOKE);
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                   struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout, int fd)
{
    struct ubus_request req;
    int ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
    if (ret)
        return ret;
    // Set after the send, since ubus_request_init on the way there zeroes the whole request.
    req.data_cb = cb;
    req.priv = priv;
    return ubus_complete_request(ctx, &req, timeout);
}

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
    struct ubus_request req;
    struct lookup_priv lp = {cb, priv};
    int ret = start_lookup(ctx, &req, path);
    if (ret)
        return ret;
    req.raw_data_cb = lookup_data_cb;
    req.priv = &lp;
    return ubus_complete_request(ctx, &req, 0);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
    struct ubus_request req;
    if (!path || !id)
        return UBUS_STATUS_INVALID_ARGUMENT;
    int ret = start_lookup(ctx, &req, path);
    if (ret)
        return ret;
    req.raw_data_cb = lookup_id_cb;
    req.priv = id;
    return ubus_complete_request(ctx, &req, 0);
}

int __ubus_monitor(struct ubus_context *ctx, const char *type)
{
    return ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_MONITOR, type, nullptr, nullptr, nullptr, 1000);
}
