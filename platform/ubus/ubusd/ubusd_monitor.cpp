// Traffic monitoring (system object 3): a root client that calls "add" gets a copy of every
// message the broker receives or sends from then on, until "remove" or until it leaves. Each
// copy is a MONITOR message with the client, the header's peer, seq and type, the direction
// (send: from the broker to the client) and the message body.
#include "ubusd.h"

#include <algorithm>
#include <vector>

namespace
{

std::vector<uint32_t> g_monitors;
struct blob_buf mb;
uint16_t g_monitor_seq;
// Set while copies go out: they are not themselves copied.
bool g_sending_copies;

} // namespace

int ubusd_monitor_invoke(struct ubusd_client *cl, const char *method)
{
    if (cl->uid != 0)
        return UBUS_STATUS_PERMISSION_DENIED;
    auto it = std::find(g_monitors.begin(), g_monitors.end(), cl->id);
    if (!strcmp(method, "add")) {
        if (it == g_monitors.end())
            g_monitors.push_back(cl->id);
        return UBUS_STATUS_OK;
    }
    if (!strcmp(method, "remove")) {
        if (it != g_monitors.end())
            g_monitors.erase(it);
        return UBUS_STATUS_OK;
    }
    return UBUS_STATUS_METHOD_NOT_FOUND;
}

void ubusd_monitor_client_gone(const struct ubusd_client *cl)
{
    g_monitors.erase(std::remove(g_monitors.begin(), g_monitors.end(), cl->id), g_monitors.end());
}

void ubusd_monitor_copy(const struct ubusd_client *cl, bool send, int type, uint16_t seq,
                        uint32_t peer, const struct blob_attr *body)
{
    if (g_monitors.empty() || g_sending_copies)
        return;
    blob_buf_init(&mb, 0);
    blob_put_int32(&mb, UBUS_MONITOR_CLIENT, cl->id);
    blob_put_int32(&mb, UBUS_MONITOR_PEER, peer);
    blob_put_int32(&mb, UBUS_MONITOR_SEQ, seq);
    blob_put_int32(&mb, UBUS_MONITOR_TYPE, type);
    blob_put_int8(&mb, UBUS_MONITOR_SEND, send);
    blob_put(&mb, UBUS_MONITOR_DATA, blob_data(body), (unsigned int)blob_len(body));
    // A copy of a message near the size limit would be over it.
    if (!mb.head || blob_pad_len(mb.head) > UBUS_MAX_MSGLEN)
        return;
    g_sending_copies = true;
    uint16_t mseq = ++g_monitor_seq;
    for (uint32_t id : std::vector<uint32_t>(g_monitors)) {
        struct ubusd_client *m = ubusd_find_client(id);
        if (m)
            ubusd_send(m, UBUS_MSG_MONITOR, mseq, 0, mb.head);
    }
    g_sending_copies = false;
}
