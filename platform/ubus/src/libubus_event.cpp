// Events: a listener is an anonymous object whose every call is an event, registered with the
// broker's event object under a pattern; sending is a call to that object.
#include "ubus_internal.h"

namespace
{

// Arguments of the calls to the event object; ubus_b is taken by the call itself.
struct blob_buf event_b;

int event_dispatch(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                   const char *method, struct blob_attr *msg)
{
    (void)req;
    auto *ev = container_of(obj, struct ubus_event_handler, obj);
    if (ev->cb)
        ev->cb(ctx, ev, method, msg);
    return 0;
}

// A method without a name takes every call.
const struct ubus_method event_method = {nullptr, event_dispatch, 0, 0, nullptr, 0};

} // namespace

int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev,
                                const char *pattern)
{
    struct ubus_object *obj = &ev->obj;
    if (!obj->id) {
        obj->methods = &event_method;
        obj->n_methods = 1;
        int ret = ubus_add_object(ctx, obj);
        if (ret)
            return ret;
    }
    blob_buf_init(&event_b, 0);
    blobmsg_add_u32(&event_b, "object", obj->id);
    if (pattern)
        blobmsg_add_string(&event_b, "pattern", pattern);
    return ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "register", event_b.head, nullptr, nullptr,
                       0);
}

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data)
{
    if (!id)
        return UBUS_STATUS_INVALID_ARGUMENT;
    blob_buf_init(&event_b, 0);
    blobmsg_add_string(&event_b, "id", id);
    blobmsg_add_field(&event_b, BLOBMSG_TYPE_TABLE, "data", data ? blob_data(data) : nullptr,
                      data ? (unsigned int)blob_len(data) : 0);
    return ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "send", event_b.head, nullptr, nullptr, 0);
}
