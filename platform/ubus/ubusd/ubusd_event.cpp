// The event broker (system object 1): listeners register a pattern for one of their anonymous
// objects, "send" hands an event to every listener whose pattern matches, and the broker
// announces objects coming and going as "ubus.object.add" and "ubus.object.remove".
#include "ubusd.h"

#include <vector>

namespace
{

struct listener {
    uint32_t obj;
    std::string pattern;
};

std::vector<listener> g_listeners;
struct blob_buf eb;
uint16_t g_event_seq;

enum { REG_OBJECT, REG_PATTERN, __REG_MAX };
const struct blobmsg_policy reg_policy[__REG_MAX] = {{"object", BLOBMSG_TYPE_INT32},
                                                     {"pattern", BLOBMSG_TYPE_STRING}};

enum { SEND_ID, SEND_DATA, __SEND_MAX };
const struct blobmsg_policy send_policy[__SEND_MAX] = {{"id", BLOBMSG_TYPE_STRING},
                                                       {"data", BLOBMSG_TYPE_TABLE}};

// "*" alone matches every event, "a.*" every event starting with "a.", anything else itself.
bool pattern_matches(const std::string &pattern, const char *event)
{
    size_t n = pattern.size();
    if (n > 0 && pattern[n - 1] == '*')
        return strncmp(pattern.c_str(), event, n - 1) == 0;
    return pattern == event;
}

// Each listening object gets an event once, however many of its patterns match.
void deliver(const char *event, const void *data, size_t len)
{
    std::vector<uint32_t> done;
    uint16_t seq = ++g_event_seq;
    for (const auto &l : g_listeners) {
        struct ubusd_object *obj = ubusd_find_object(l.obj);
        if (!obj || !pattern_matches(l.pattern, event))
            continue;
        bool seen = false;
        for (uint32_t id : done)
            seen = seen || id == l.obj;
        if (seen)
            continue;
        done.push_back(l.obj);
        blob_buf_init(&eb, 0);
        blob_put_int32(&eb, UBUS_ATTR_OBJID, l.obj);
        blob_put_string(&eb, UBUS_ATTR_METHOD, event);
        blob_put(&eb, UBUS_ATTR_DATA, data, (unsigned int)len);
        // Peer 0 is no client: the listener's answer is dropped.
        ubusd_send(obj->owner, UBUS_MSG_INVOKE, seq, 0, eb.head);
    }
}

// Arguments of a call to the event broker, checked before any field is read.
bool parse_args(struct blob_attr *data, const struct blobmsg_policy *policy, int n,
                struct blob_attr **tb)
{
    if (!data || !ubus_blobmsg_valid(blob_data(data), blob_len(data), false))
        return false;
    blobmsg_parse(policy, n, tb, blob_data(data), (unsigned int)blob_len(data));
    return true;
}

int do_register(struct ubusd_client *cl, struct blob_attr *data)
{
    struct blob_attr *tb[__REG_MAX];
    if (!parse_args(data, reg_policy, __REG_MAX, tb) || !tb[REG_OBJECT] || !tb[REG_PATTERN])
        return UBUS_STATUS_INVALID_ARGUMENT;
    struct ubusd_object *obj = ubusd_find_object(blobmsg_get_u32(tb[REG_OBJECT]));
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (obj->owner != cl)
        return UBUS_STATUS_PERMISSION_DENIED;
    const char *pattern = blobmsg_get_string(tb[REG_PATTERN]);
    if (!ubusd_acl_allows(cl, pattern, nullptr, UBUSD_ACL_LISTEN))
        return UBUS_STATUS_PERMISSION_DENIED;
    g_listeners.push_back({obj->id, pattern});
    return UBUS_STATUS_OK;
}

int do_send(struct ubusd_client *cl, struct blob_attr *data)
{
    struct blob_attr *tb[__SEND_MAX];
    if (!parse_args(data, send_policy, __SEND_MAX, tb) || !tb[SEND_ID])
        return UBUS_STATUS_INVALID_ARGUMENT;
    const char *id = blobmsg_get_string(tb[SEND_ID]);
    // The broker's own announcements cannot be forged.
    if (!strncmp(id, "ubus.", 5) || !ubusd_acl_allows(cl, id, nullptr, UBUSD_ACL_SEND))
        return UBUS_STATUS_PERMISSION_DENIED;
    struct blob_attr *d = tb[SEND_DATA];
    deliver(id, d ? blobmsg_data(d) : nullptr, d ? blobmsg_data_len(d) : 0);
    return UBUS_STATUS_OK;
}

void announce(const char *event, const struct ubusd_object *obj)
{
    if (obj->path.empty())
        return;
    static struct blob_buf ab;
    blob_buf_init(&ab, 0);
    blobmsg_add_u32(&ab, "id", obj->id);
    blobmsg_add_string(&ab, "path", obj->path.c_str());
    deliver(event, blob_data(ab.head), blob_len(ab.head));
}

} // namespace

int ubusd_event_invoke(struct ubusd_client *cl, const char *method, struct blob_attr *data)
{
    if (!strcmp(method, "register"))
        return do_register(cl, data);
    if (!strcmp(method, "send"))
        return do_send(cl, data);
    return UBUS_STATUS_INVALID_COMMAND;
}

void ubusd_event_object_added(const struct ubusd_object *obj)
{
    announce("ubus.object.add", obj);
}

void ubusd_event_object_removed(const struct ubusd_object *obj)
{
    for (auto it = g_listeners.begin(); it != g_listeners.end();)
        it = it->obj == obj->id ? g_listeners.erase(it) : it + 1;
    announce("ubus.object.remove", obj);
}
