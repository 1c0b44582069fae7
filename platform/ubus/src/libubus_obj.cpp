// Objects this connection publishes: registration with the broker, dispatch of incoming
// calls to their method handlers, and the replies.
#include "ubus_internal.h"

#include <unistd.h>

namespace
{

// Compared rather than subtracted, because ids use the full 32 bits: 1 - 0xFFFFFFFF wraps to 2 and
// would sort the smaller id last.
int cmp_id(const void *k1, const void *k2, void *ptr)
{
    (void)ptr;
    uint32_t a = *static_cast<const uint32_t *>(k1);
    uint32_t b = *static_cast<const uint32_t *>(k2);
    return a < b ? -1 : a > b;
}

// A zero mask publishes every named entry; a mask of 0x5 publishes only entries 0 and 2.
bool policy_published(const struct ubus_method *m, int i)
{
    if (!m->policy[i].name)
        return false;
    return !m->mask || (m->mask & (1ul << i));
}

// Appends to the message already begun in ubus_b: one table per method, mapping argument names to
// their types. A method without a policy still gets an empty table, so its name is announced.
bool push_signature(const struct ubus_object_type *type)
{
    void *sig = blob_nest_start(&ubus_b, UBUS_ATTR_SIGNATURE);
    if (!sig)
        return false;
    for (int i = 0; i < type->n_methods; i++) {
        const struct ubus_method *m = &type->methods[i];
        void *tbl = blobmsg_open_table(&ubus_b, m->name);
        if (!tbl)
            return false;
        for (int j = 0; m->policy && j < m->n_policy; j++) {
            if (policy_published(m, j))
                blobmsg_add_u32(&ubus_b, m->policy[j].name, m->policy[j].type);
        }
        blobmsg_close_table(&ubus_b, tbl);
    }
    blob_nest_end(&ubus_b, sig);
    return true;
}

void add_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)type;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    auto *obj = static_cast<struct ubus_object *>(req->priv);
    if (!ubus_msg_parse(msg, tb) || !tb[UBUS_ATTR_OBJID])
        return;
    obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
        obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
}

void remove_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)type;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    auto *obj = static_cast<struct ubus_object *>(req->priv);
    // The broker names the type when this object was its last user: it is gone with it.
    if (ubus_msg_parse(msg, tb) && tb[UBUS_ATTR_OBJTYPE] && obj->type)
        obj->type->id = 0;
}

int send_status(struct ubus_context *ctx, struct ubus_request_data *req, int ret)
{
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_STATUS, ret);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, req->object);
    return ubus_send_msg(ctx, req->seq, ubus_b.head, UBUS_MSG_STATUS, req->peer);
}

const struct ubus_method *find_method(const struct ubus_object *obj, const char *name)
{
    for (int i = 0; i < obj->n_methods; i++) {
        const struct ubus_method *m = &obj->methods[i];
        // The first match wins and a nameless entry matches everything, so methods listed after
        // one are never reached.
        if (!m->name || !strcmp(m->name, name))
            return m;
    }
    return nullptr;
}

// Runs the call on our object and returns its status; a handler that deferred the request
// leaves req->deferred set and answers later.
int dispatch(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr **tb)
{
    struct ubus_object *obj = avl_find_element(&ctx->objects, &req->object, obj, avl);
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (!tb[UBUS_ATTR_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    const char *method = blob_get_string(tb[UBUS_ATTR_METHOD]);
    const struct ubus_method *m = find_method(obj, method);
    if (!m)
        return UBUS_STATUS_METHOD_NOT_FOUND;
    struct blob_attr *data = tb[UBUS_ATTR_DATA];
    if (!data || !ubus_blobmsg_valid(blob_data(data), blob_len(data), false))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // These strings lie inside the received message, which is freed after processing; a handler
    // that answers later must copy what it still needs.
    req->acl.user = tb[UBUS_ATTR_USER] ? blob_get_string(tb[UBUS_ATTR_USER]) : nullptr;
    req->acl.group = tb[UBUS_ATTR_GROUP] ? blob_get_string(tb[UBUS_ATTR_GROUP]) : nullptr;
    req->acl.object = obj->name;
    return m->handler ? m->handler(ctx, obj, req, method, data) : UBUS_STATUS_NOT_SUPPORTED;
}

} // namespace

void ubus_objects_init(struct ubus_context *ctx)
{
    avl_init(&ctx->objects, cmp_id, false, nullptr);
}

void ubus_process_invoke(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data)
{
    struct blob_attr *tb[UBUS_ATTR_MAX];
    if (hdr->type != UBUS_MSG_INVOKE || !ubus_msg_parse(data, tb))
        return;
    struct ubus_request_data req = {};
    req.peer = hdr->peer;
    req.seq = hdr->seq;
    // 0 is a valid descriptor and ubus_complete_deferred_request closes whatever is not negative,
    // so "none" has to be -1. req lives in this stack frame, so a deferring handler needs its own
    // copy.
    req.fd = -1;
    req.req_fd = -1;
    int ret = UBUS_STATUS_INVALID_ARGUMENT;
    if (tb[UBUS_ATTR_OBJID]) {
        req.object = blob_get_u32(tb[UBUS_ATTR_OBJID]);
        ret = dispatch(ctx, &req, tb);
    }
    bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
    // Any int is a status, negative ones included: handlers answer -1 for their own failures.
    if (!req.deferred && !no_reply)
        send_status(ctx, &req, ret);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
    struct ubus_request req;
    // Refuses only an object that is in the tree now. A leftover id is not enough, which lets
    // ubus_readd_objects pass objects that still hold their old ids.
    if (obj->id && avl_find(&ctx->objects, &obj->id) == &obj->avl)
        return UBUS_STATUS_INVALID_ARGUMENT;
    blob_buf_init(&ubus_b, 0);
    // Without both a name and a type the body stays empty, and the broker is asked for nothing but
    // an id.
    if (obj->name && obj->type) {
        blob_put_string(&ubus_b, UBUS_ATTR_OBJPATH, obj->name);
        // A known type id stands in for the signature, so a type shared by two objects is
        // described once.
        if (obj->type->id)
            blob_put_int32(&ubus_b, UBUS_ATTR_OBJTYPE, obj->type->id);
        else if (!push_signature(obj->type))
            return UBUS_STATUS_INVALID_ARGUMENT;
    }
    ubus_request_init(ctx, &req, 0);
    int ret = ubus_request_send(ctx, &req, UBUS_MSG_ADD_OBJECT);
    if (ret)
        return ret;
    req.raw_data_cb = add_object_cb;
    req.priv = obj;
    // Cleared so that the check after the wait can tell a reply without an id, which add_object_cb
    // ignores, from a leftover value.
    obj->id = 0;
    ret = ubus_complete_request(ctx, &req, 0);
    if (ret)
        return ret;
    if (!obj->id)
        return UBUS_STATUS_NO_DATA;
    // The key points into the object, so while it is in the tree its id must not change and its
    // memory must stay valid.
    obj->avl.key = &obj->id;
    avl_insert(&ctx->objects, &obj->avl);
    return 0;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
    struct ubus_request req;
    if (!obj->id)
        return UBUS_STATUS_INVALID_ARGUMENT;
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, obj->id);
    ubus_request_init(ctx, &req, 0);
    int ret = ubus_request_send(ctx, &req, UBUS_MSG_REMOVE_OBJECT);
    if (ret)
        return ret;
    req.raw_data_cb = remove_object_cb;
    req.priv = obj;
    ret = ubus_complete_request(ctx, &req, 0);
    if (ret)
        return ret;
    // Reached only after the broker has agreed; on the earlier returns the object keeps its id and
    // its place in the tree. The node goes before the id that its key points to is cleared.
    avl_delete(&ctx->objects, &obj->avl);
    obj->id = 0;
    return 0;
}

// After a reconnect every object gets a new id and every type is announced again.
int ubus_readd_objects(struct ubus_context *ctx)
{
    struct ubus_object *obj, *tmp;
    struct list_head all;
    INIT_LIST_HEAD(&all);
    avl_for_each_element_safe(&ctx->objects, obj, avl, tmp)
    {
        // Cleared for all objects before the first is added. If two share a type, adding the first
        // stores a new type id that the second then sends; clearing inside the adding loop would
        // wipe it.
        if (obj->type)
            obj->type->id = 0;
    }
    // Move the nodes to a private list first: re-adding changes the keys the tree sorts by.
    avl_remove_all_elements(&ctx->objects, obj, avl, tmp)
    {
        list_add_tail(&obj->avl.list, &all);
    }
    int failed = 0;
    list_for_each_entry_safe(obj, tmp, &all, avl.list)
    {
        list_del_init(&obj->avl.list);
        // One failure does not stop the rest, but a failed object is left out of the tree and
        // receives no calls.
        if (ubus_add_object(ctx, obj))
            failed = 1;
    }
    return failed ? UBUS_STATUS_UNKNOWN_ERROR : 0;
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg)
{
    // msg must not lie in ubus_b, because this reset reuses that buffer. The reply carries data
    // only; the request stays open until a status message follows.
    blob_buf_init(&ubus_b, 0);
    blob_put_int32(&ubus_b, UBUS_ATTR_OBJID, req->object);
    if (!blob_put(&ubus_b, UBUS_ATTR_DATA, blob_data(msg), (unsigned int)blob_len(msg)))
        return UBUS_STATUS_NO_DATA;
    if (ubus_send_msg(ctx, req->seq, ubus_b.head, UBUS_MSG_DATA, req->peer) < 0)
        return UBUS_STATUS_NO_DATA;
    return 0;
}

// Sends the status that ubus_process_invoke held back, which ends the request for the caller. It
// also closes a descriptor left in req->fd, and the -1 keeps it from being closed twice.
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req,
                                    int ret)
{
    send_status(ctx, req, ret);
    if (req->fd >= 0) {
        close(req->fd);
        req->fd = -1;
    }
}
