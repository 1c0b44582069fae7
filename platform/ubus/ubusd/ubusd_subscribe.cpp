// Subscriptions: a client's anonymous object watches another object, whose owner learns when
// its set of watchers turns empty or non-empty (NOTIFY with ACTIVE), and whose notifications
// are handed to every watcher as calls. A watched object that goes away is reported to each
// watcher (UNSUBSCRIBE with the watcher's object and the target).
#include "ubusd.h"

#include <vector>

namespace
{

struct subscription {
    uint32_t subscriber;
    uint32_t target;
};

std::vector<subscription> g_subs;
struct blob_buf sb;

int count_watchers(uint32_t target)
{
    int n = 0;
    for (const auto &s : g_subs)
        n += s.target == target;
    return n;
}

// Tells the target's owner that it has watchers now, or none any more.
void tell_active(uint32_t target, bool active)
{
    struct ubusd_object *obj = ubusd_find_object(target);
    if (!obj)
        return;
    blob_buf_init(&sb, 0);
    blob_put_int32(&sb, UBUS_ATTR_OBJID, target);
    blob_put_int8(&sb, UBUS_ATTR_ACTIVE, active);
    ubusd_send(obj->owner, UBUS_MSG_NOTIFY, 0, 0, sb.head);
}

bool drop(uint32_t subscriber, uint32_t target)
{
    for (auto it = g_subs.begin(); it != g_subs.end(); ++it) {
        if (it->subscriber == subscriber && it->target == target) {
            g_subs.erase(it);
            return true;
        }
    }
    return false;
}

// The two objects of a subscription request: the sender's watcher and an existing target.
int check_pair(struct ubusd_client *cl, struct blob_attr **tb, uint32_t *sub, uint32_t *target)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
        return UBUS_STATUS_INVALID_ARGUMENT;
    *sub = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    *target = blob_get_u32(tb[UBUS_ATTR_TARGET]);
    struct ubusd_object *s = ubusd_find_object(*sub);
    if (!s || s->owner != cl)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // An object the client may not watch is, to it, not there.
    struct ubusd_object *t = ubusd_find_object(*target);
    if (!t || !ubusd_acl_allows(cl, t->path.c_str(), nullptr, UBUSD_ACL_SUBSCRIBE))
        return UBUS_STATUS_NOT_FOUND;
    return UBUS_STATUS_OK;
}

// Tells a notifier which watchers its notification goes to: each of them owes it an answer.
void send_subscribers(struct ubusd_client *cl, struct ubus_msghdr *hdr, uint32_t id)
{
    blob_buf_init(&sb, 0);
    void *list = blob_nest_start(&sb, UBUS_ATTR_SUBSCRIBERS);
    for (const auto &s : g_subs) {
        if (s.target == id)
            blob_put_int32(&sb, 0, s.subscriber);
    }
    blob_nest_end(&sb, list);
    blob_put_int32(&sb, UBUS_ATTR_STATUS, UBUS_STATUS_OK);
    ubusd_send(cl, UBUS_MSG_STATUS, hdr->seq, hdr->peer, sb.head);
}

} // namespace

int ubusd_subscribe(struct ubusd_client *cl, struct blob_attr **tb)
{
    uint32_t sub, target;
    int ret = check_pair(cl, tb, &sub, &target);
    if (ret)
        return ret;
    for (const auto &s : g_subs) {
        if (s.subscriber == sub && s.target == target)
            return UBUS_STATUS_OK;
    }
    g_subs.push_back({sub, target});
    if (count_watchers(target) == 1)
        tell_active(target, true);
    return UBUS_STATUS_OK;
}

int ubusd_unsubscribe(struct ubusd_client *cl, struct blob_attr **tb)
{
    uint32_t sub, target;
    int ret = check_pair(cl, tb, &sub, &target);
    if (ret)
        return ret;
    if (drop(sub, target) && !count_watchers(target))
        tell_active(target, false);
    return UBUS_STATUS_OK;
}

// Answers the notifier with the list of watchers unless it asked for no answer, then hands the
// notification to each of them under the notifier's seq; their answers travel back like replies
// to a call.
int ubusd_notify(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    struct ubusd_object *obj = ubusd_find_object(id);
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (obj->owner != cl)
        return UBUS_STATUS_PERMISSION_DENIED;
    bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
    if (!no_reply)
        send_subscribers(cl, hdr, id);
    for (const auto &s : g_subs) {
        struct ubusd_object *watcher = s.target == id ? ubusd_find_object(s.subscriber) : nullptr;
        if (!watcher)
            continue;
        blob_buf_init(&sb, 0);
        blob_put_int32(&sb, UBUS_ATTR_OBJID, s.subscriber);
        blob_put_string(&sb, UBUS_ATTR_METHOD, blob_get_string(tb[UBUS_ATTR_METHOD]));
        if (tb[UBUS_ATTR_DATA])
            blob_put_raw(&sb, tb[UBUS_ATTR_DATA], (unsigned int)blob_pad_len(tb[UBUS_ATTR_DATA]));
        if (tb[UBUS_ATTR_NO_REPLY])
            blob_put_int8(&sb, UBUS_ATTR_NO_REPLY, blob_get_u8(tb[UBUS_ATTR_NO_REPLY]));
        blob_put_string(&sb, UBUS_ATTR_USER, cl->user.c_str());
        blob_put_string(&sb, UBUS_ATTR_GROUP, cl->group.c_str());
        ubusd_send(watcher->owner, UBUS_MSG_INVOKE, hdr->seq, cl->id, sb.head);
    }
    return -1;
}

void ubusd_subscribe_object_removed(const struct ubusd_object *obj)
{
    std::vector<subscription> gone;
    for (auto it = g_subs.begin(); it != g_subs.end();) {
        if (it->subscriber == obj->id || it->target == obj->id) {
            gone.push_back(*it);
            it = g_subs.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &s : gone) {
        if (s.target == obj->id) {
            struct ubusd_object *watcher = ubusd_find_object(s.subscriber);
            if (!watcher)
                continue;
            blob_buf_init(&sb, 0);
            blob_put_int32(&sb, UBUS_ATTR_OBJID, s.subscriber);
            blob_put_int32(&sb, UBUS_ATTR_TARGET, s.target);
            ubusd_send(watcher->owner, UBUS_MSG_UNSUBSCRIBE, 0, 0, sb.head);
        } else if (!count_watchers(s.target)) {
            tell_active(s.target, false);
        }
    }
}
