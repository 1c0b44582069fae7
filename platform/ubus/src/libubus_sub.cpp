// Subscriptions: a subscriber is an anonymous object whose every call is a notification of a
// watched object; the broker tells an object's owner when watchers come and go, and tells a
// subscriber when a watched object goes away.
#include "ubus_internal.h"

namespace
{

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
    struct ubus_request req;
    if (!obj->id || !type)
        return UBUS_STATUS_INVALID_ARGUMENT;
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, obj->id);
    blob_put_string(&ubus_b, UBUS_ATTR_METHOD, type);
    if (!blob_put(&ubus_b, UBUS_ATTR_DATA, msg ? blob_data(msg) : nullptr,
                  msg ? (unsigned int)blob_len(msg) : 0))
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (timeout < 0)
        blob_put_int8(&ubus_b, UBUS_ATTR_NO_REPLY, 1);
    ubus_request_init(ctx, &req, obj->id);
    int ret = ubus_request_send(ctx, &req, UBUS_MSG_NOTIFY);
    // The broker's answer says the notification went out; the subscribers' own answers are
    // not collected.
    return ret ? ret : ubus_complete_request(ctx, &req, timeout > 0 ? timeout : 0);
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
    if (hdr->type != UBUS_MSG_UNSUBSCRIBE || obj->methods != &sub_method || !tb[UBUS_ATTR_TARGET])
        return;
    auto *s = container_of(obj, struct ubus_subscriber, obj);
    if (s->remove_cb)
        s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
}
