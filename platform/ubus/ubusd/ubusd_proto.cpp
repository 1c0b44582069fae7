// What the broker does with each message type. Answers reuse the request's seq and peer.
#include "ubusd.h"

namespace
{

struct blob_buf b;

void send_status(struct ubusd_client *cl, struct ubus_msghdr *hdr, int status)
{
    blob_buf_init(&b, 0);
    blob_put_int32(&b, UBUS_ATTR_STATUS, status);
    ubusd_send(cl, UBUS_MSG_STATUS, hdr->seq, hdr->peer, b.head);
}

const char *attr_string(struct blob_attr *a)
{
    return a ? blob_get_string(a) : nullptr;
}

// Lists an object with the methods the client may call; one with methods, none of them for
// this client, is left out.
void send_object(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct ubusd_object *obj)
{
    blob_buf_init(&b, 0);
    blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->path.c_str());
    blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
    blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id);
    struct blob_attr *sig = obj->type->signature;
    void *nest = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
    int all = 0, shown = 0;
    struct blob_attr *m;
    size_t rem;
    blob_for_each_attr(m, sig, rem)
    {
        all++;
        if (!ubusd_acl_allows(cl, obj->path.c_str(), blobmsg_name(m), UBUSD_ACL_ACCESS))
            continue;
        blob_put_raw(&b, m, (unsigned int)blob_pad_len(m));
        shown++;
    }
    blob_nest_end(&b, nest);
    if (shown || !all)
        ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, b.head);
}

int lookup(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
    const char *path = attr_string(tb[UBUS_ATTR_OBJPATH]);
    if (path && !*path)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Listing everything succeeds on an empty bus; a path or prefix must match something.
    bool found = !path;
    ubusd_for_each_match(path, [&](struct ubusd_object *obj) {
        if (!obj->type)
            return;
        found = true;
        send_object(cl, hdr, obj);
    });
    return found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;
}

// A signature that is not a run of named blobmsg attributes leaves the object untyped.
struct ubusd_type *object_type(struct blob_attr **tb, bool *fresh)
{
    *fresh = false;
    struct blob_attr *sig = tb[UBUS_ATTR_SIGNATURE];
    if (sig) {
        if (!ubus_blobmsg_valid(blob_data(sig), blob_len(sig), true))
            return nullptr;
        *fresh = true;
        return ubusd_new_type(sig);
    }
    if (tb[UBUS_ATTR_OBJTYPE])
        return ubusd_find_type(blob_get_u32(tb[UBUS_ATTR_OBJTYPE]));
    return nullptr;
}

int add_object(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
    const char *path = attr_string(tb[UBUS_ATTR_OBJPATH]);
    if (path && (!*path || ubusd_find_path(path)))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Anonymous objects (listeners, subscribers) are anyone's; a path needs "publish".
    if (path && !ubusd_acl_allows(cl, path, nullptr, UBUSD_ACL_PUBLISH))
        return UBUS_STATUS_INVALID_ARGUMENT;
    bool fresh = false;
    struct ubusd_type *type = path ? object_type(tb, &fresh) : nullptr;
    struct ubusd_object *obj = ubusd_add_object(cl, path, type);
    blob_buf_init(&b, 0);
    blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
    if (fresh && type)
        blob_put_int32(&b, UBUS_ATTR_OBJTYPE, type->id);
    ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, b.head);
    send_status(cl, hdr, UBUS_STATUS_OK);
    ubusd_event_object_added(obj);
    return -1;
}

int remove_object(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID])
        return UBUS_STATUS_INVALID_ARGUMENT;
    struct ubusd_object *obj = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (obj->owner != cl)
        return UBUS_STATUS_PERMISSION_DENIED;
    uint32_t id = obj->id;
    uint32_t type_id = obj->type ? obj->type->id : 0;
    bool type_gone = ubusd_remove_object(obj);
    blob_buf_init(&b, 0);
    blob_put_int32(&b, UBUS_ATTR_OBJID, id);
    if (type_gone)
        blob_put_int32(&b, UBUS_ATTR_OBJTYPE, type_id);
    ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, b.head);
    return UBUS_STATUS_OK;
}

// Returns a status for the caller, or -1 when the call went on to the object's owner.
int invoke(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    const char *method = blob_get_string(tb[UBUS_ATTR_METHOD]);
    if (id == UBUS_SYSTEM_OBJECT_EVENT)
        return ubusd_event_invoke(cl, method, tb[UBUS_ATTR_DATA]);
    if (id == UBUS_SYSTEM_OBJECT_MONITOR)
        return ubusd_monitor_invoke(cl, method);
    // Clients do not ask the broker for access-list changes here.
    if (id == UBUS_SYSTEM_OBJECT_ACL)
        return UBUS_STATUS_NOT_SUPPORTED;
    struct ubusd_object *obj = ubusd_find_object(id);
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (!ubusd_acl_allows(cl, obj->path.c_str(), method, UBUSD_ACL_ACCESS))
        return UBUS_STATUS_PERMISSION_DENIED;
    blob_buf_init(&b, 0);
    blob_put_int32(&b, UBUS_ATTR_OBJID, id);
    blob_put_string(&b, UBUS_ATTR_METHOD, method);
    blob_put_string(&b, UBUS_ATTR_USER, cl->user.c_str());
    blob_put_string(&b, UBUS_ATTR_GROUP, cl->group.c_str());
    if (tb[UBUS_ATTR_DATA])
        blob_put_raw(&b, tb[UBUS_ATTR_DATA], (unsigned int)blob_pad_len(tb[UBUS_ATTR_DATA]));
    if (tb[UBUS_ATTR_NO_REPLY])
        blob_put_int8(&b, UBUS_ATTR_NO_REPLY, blob_get_u8(tb[UBUS_ATTR_NO_REPLY]));
    // Our additions could push a call that was just under the limit past it.
    if (!b.head || blob_pad_len(b.head) > UBUS_MAX_MSGLEN)
        return UBUS_STATUS_INVALID_ARGUMENT;
    ubusd_send(obj->owner, UBUS_MSG_INVOKE, hdr->seq, cl->id, b.head);
    return -1;
}

// A reply travels from the object's owner to the caller named in the peer field; anything
// that does not check out is dropped without an answer.
void reply(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr *body,
           struct blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID])
        return;
    if (hdr->type == UBUS_MSG_STATUS && !tb[UBUS_ATTR_STATUS])
        return;
    if (hdr->type == UBUS_MSG_DATA && !tb[UBUS_ATTR_DATA])
        return;
    struct ubusd_object *obj = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
    if (!obj || obj->owner != cl)
        return;
    struct ubusd_client *to = ubusd_find_client(hdr->peer);
    if (!to)
        return;
    ubusd_send(to, hdr->type, hdr->seq, obj->id, body);
}

void ping(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr *body)
{
    ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, body);
    send_status(cl, hdr, UBUS_STATUS_OK);
}

} // namespace

void ubusd_greet(struct ubusd_client *cl)
{
    blob_buf_init(&b, 0);
    ubusd_send(cl, UBUS_MSG_HELLO, 0, cl->id, b.head);
}

void ubusd_receive(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr *body)
{
    struct blob_attr *tb[UBUS_ATTR_MAX];
    bool reply_type = hdr->type == UBUS_MSG_STATUS || hdr->type == UBUS_MSG_DATA;
    ubusd_monitor_copy(cl, false, hdr->type, hdr->seq, hdr->peer, body);
    // A request whose attributes do not check out is refused; the connection stays.
    if (!ubus_msg_parse(body, tb)) {
        if (!cl->told_malformed)
            ubusd_log("client %08x: malformed message of type %u", cl->id, hdr->type);
        cl->told_malformed = true;
        if (!reply_type)
            send_status(cl, hdr, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    int status;
    switch (hdr->type) {
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
        reply(cl, hdr, body, tb);
        return;
    case UBUS_MSG_PING:
        ping(cl, hdr, body);
        return;
    case UBUS_MSG_LOOKUP:
        status = lookup(cl, hdr, tb);
        break;
    case UBUS_MSG_ADD_OBJECT:
        status = add_object(cl, hdr, tb);
        break;
    case UBUS_MSG_REMOVE_OBJECT:
        status = remove_object(cl, hdr, tb);
        break;
    case UBUS_MSG_INVOKE:
        status = invoke(cl, hdr, tb);
        break;
    case UBUS_MSG_SUBSCRIBE:
        status = ubusd_subscribe(cl, tb);
        break;
    case UBUS_MSG_UNSUBSCRIBE:
        status = ubusd_unsubscribe(cl, tb);
        break;
    case UBUS_MSG_NOTIFY:
        status = ubusd_notify(cl, hdr, tb);
        break;
    default:
        status = UBUS_STATUS_INVALID_COMMAND;
        break;
    }
    if (status >= 0)
        send_status(cl, hdr, status);
}
