// Subscriptions: a subscriber is an anonymous object whose every call is a notification of a
// watched object; the broker tells an object's owner when watchers come and go, and tells a
// subscriber when a watched object goes away.
#include "ubus_internal.h"

namespace
{

// Runs both sides of watching: a subscriber asks the broker to start or stop watching an object,
// and an owner sends notifications and gathers the answers. A notification first waits for the
// broker alone; the broker's answer brings the list of subscribers, and each of them then becomes
// a party to wait for. The bits of pending record who still owes an answer, and the request is
// complete once none is left. Messages from the broker about watchers are matched to local objects
// by id and passed to their callbacks.
int sub_dispatch(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg)
{
    auto *s = container_of(obj, struct ubus_subscriber, obj);
    return s->cb ? s->cb(ctx, obj, req, method, msg) : 0;
}

// A method without a name takes every call.
const struct ubus_method sub_method = {nullptr, sub_dispatch, 0, 0, nullptr, 0};

struct ubus_object *find_object(struct ubus_context *ctx, struct blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID])
        return nullptr;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    struct ubus_object *obj = avl_find_element(&ctx->objects, &id, obj, avl);
    return obj;
}

// Puts the subscriber's own object id in the request, so ubus_register_subscriber has to come
// first. The wait has no deadline: it ends with an answer or a failed poll.
int watch_request(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id, int type)
{
    struct ubus_request req;
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, s->obj.id);
    blob_put_int32(&ubus_b, UBUS_ATTR_TARGET, id);
    ubus_request_init(ctx, &req, 0);
    int ret = ubus_request_send(ctx, &req, type);
    return ret ? ret : ubus_complete_request(ctx, &req, 0);
}

// Refuses an object without an id, which the broker could not know. In that case req is left
// uninitialised, so callers must not touch it after an error.
int notify_send(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                struct blob_attr *msg, struct ubus_request *req, bool reply)
{
    if (!obj->id || !type)
        return UBUS_STATUS_INVALID_ARGUMENT;
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, obj->id);
    blob_put_string(&ubus_b, UBUS_ATTR_METHOD, type);
    if (!blob_put(&ubus_b, UBUS_ATTR_DATA, msg ? blob_data(msg) : nullptr,
                  msg ? (unsigned int)blob_len(msg) : 0))
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (!reply)
        blob_put_int8(&ubus_b, UBUS_ATTR_NO_REPLY, 1);
    ubus_request_init(ctx, req, obj->id);
    return ubus_request_send(ctx, req, UBUS_MSG_NOTIFY);
}

void notify_done(struct ubus_request *req, int ret)
{
    (void)ret;
    auto *n = container_of(req, struct ubus_notify_request, req);
    if (n->complete_cb)
        n->complete_cb(n, 0, 0);
}

// The broker's list of the subscribers it passed the notification to; each owes an answer.
void take_subscribers(struct ubus_notify_request *n, struct blob_attr *list)
{
    struct blob_attr *cur;
    size_t rem;
    // Slot 0 belongs to the broker, so subscribers start at 1. Entries of the wrong size use up no
    // slot, and those beyond UBUS_MAX_NOTIFY_PEERS are not waited for.
    int idx = 1;
    blob_for_each_attr(cur, list, rem)
    {
        if (idx > UBUS_MAX_NOTIFY_PEERS)
            break;
        if (blob_len(cur) != sizeof(uint32_t))
            continue;
        n->id[idx] = blob_get_u32(cur);
        n->pending |= 1u << idx;
        idx++;
    }
}

} // namespace

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s)
{
    s->obj.methods = &sub_method;
    s->obj.n_methods = 1;
    return ubus_add_object(ctx, &s->obj);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id)
{
    return watch_request(ctx, obj, id, UBUS_MSG_SUBSCRIBE);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id)
{
    return watch_request(ctx, obj, id, UBUS_MSG_UNSUBSCRIBE);
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                struct blob_attr *msg, int timeout)
{
    if (timeout < 0) {
        // Nobody answers this one, the broker included: nothing to wait for.
        struct ubus_request req;
        int ret = notify_send(ctx, obj, type, msg, &req, false);
        // The send linked the request into ctx->requests, and it must be unlinked before this
        // stack frame goes away.
        if (!ret)
            ubus_abort_request(ctx, &req);
        return ret;
    }
    struct ubus_notify_request nreq;
    int ret = ubus_notify_async(ctx, obj, type, msg, &nreq);
    return ret ? ret : ubus_complete_request(ctx, &nreq.req, timeout);
}

int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                      struct blob_attr *msg, struct ubus_notify_request *req)
{
    memset(req, 0, sizeof(*req));
    int ret = notify_send(ctx, obj, type, msg, &req->req, true);
    if (ret)
        return ret;
    // These fields follow the send because ubus_request_init clears the embedded request. Bit 0 of
    // pending stands for the broker's answer.
    req->req.notify = true;
    req->req.complete_cb = notify_done;
    req->id[0] = obj->id;
    req->pending = 1;
    return 0;
}

int ubus_notify_index(struct ubus_request *req, uint32_t peer)
{
    auto *n = container_of(req, struct ubus_notify_request, req);
    for (int i = 0; i <= UBUS_MAX_NOTIFY_PEERS; i++) {
        // A slot counts only while its bit is set, so a second answer from the same party finds no
        // match and gives -1.
        if ((n->pending & (1u << i)) && n->id[i] == peer)
            return i;
    }
    return -1;
}

// With three subscribers, pending goes from 1 to 0 on the broker's answer, then to 14 (bits 1 to
// 3) once the list is taken. An answer from index 2 leaves 10, and the request is complete when
// the last bit clears.
bool ubus_process_notify_status(struct ubus_request *req, int idx, struct blob_attr **tb,
                                int *status)
{
    auto *n = container_of(req, struct ubus_notify_request, req);
    n->pending &= ~(1u << idx);
    if (idx > 0) {
        if (n->status_cb)
            n->status_cb(n, idx, *status);
    } else if (*status != UBUS_STATUS_OK) {
        // The broker's refusal ends the request at once and *status keeps its error, as no
        // subscriber list will follow.
        return true;
    } else if (tb[UBUS_ATTR_SUBSCRIBERS]) {
        take_subscribers(n, tb[UBUS_ATTR_SUBSCRIBERS]);
    }
    // The subscribers' own statuses are theirs: the notification as a whole went out.
    *status = UBUS_STATUS_OK;
    return !n->pending;
}

void ubus_process_watch(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data)
{
    struct blob_attr *tb[UBUS_ATTR_MAX];
    if (!ubus_msg_parse(data, tb))
        return;
    struct ubus_object *obj = find_object(ctx, tb);
    if (!obj)
        return;
    if (hdr->type == UBUS_MSG_NOTIFY && tb[UBUS_ATTR_ACTIVE]) {
        obj->has_subscribers = blob_get_u8(tb[UBUS_ATTR_ACTIVE]);
        if (obj->subscribe_cb)
            obj->subscribe_cb(ctx, obj);
        return;
    }
    // Comparing methods with sub_method proves that the object sits inside a ubus_subscriber;
    // without that, container_of would yield a wrong pointer for an ordinary object.
    if (hdr->type != UBUS_MSG_UNSUBSCRIBE || obj->methods != &sub_method || !tb[UBUS_ATTR_TARGET])
        return;
    auto *s = container_of(obj, struct ubus_subscriber, obj);
    if (s->remove_cb)
        s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
}
