// Reconnecting to the bus after the broker went away.
#include "bus_link.h"

#include "log.h"
#include "ostrel.h"

namespace
{

struct ubus_object *g_object;
int g_delay_ms = k_reconnect_first_ms;

void watch_bus()
{
    uloop_fd_add(&ubus_ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

int rejoin()
{
    int ret = ubus_reconnect(ubus_ctx, nullptr);
    // Any status but a failed connection goes on to republish(), whose result then decides whether
    // the try succeeded.
    if (ret == UBUS_STATUS_CONNECTION_FAILED)
        return ret;
    // Requests deferred on the old connection carry the old number, so their callbacks free them
    // without replying.
    ++bus_generation;
    watch_bus();
    return republish();
}

} // namespace

int (*bus_rejoin)() = rejoin;
struct uloop_timeout reconnect_timer;

int reconnect_next_delay(int delay_ms)
{
    // 800 gives 1600, but 1600 gives 2000 instead of 3200.
    return delay_ms * 2 > k_reconnect_max_ms ? k_reconnect_max_ms : delay_ms * 2;
}

void bus_link_start(struct ubus_object *obj)
{
    g_object = obj;
    ubus_ctx->connection_lost = connection_lost_cb;
    watch_bus();
}

int republish()
{
    uint32_t id = 0;
    int ret = ubus_lookup_id(ubus_ctx, g_object->name, &id);
    // A matching id means the library has already published the object, and adding it again would
    // be wrong. Another id under the same name is an error, so the try is repeated later.
    if (ret == 0 && id != 0 && id == g_object->id)
        return 0;
    if (ret != UBUS_STATUS_NOT_FOUND)
        return ret != 0 ? ret : UBUS_STATUS_UNKNOWN_ERROR;
    return ubus_add_object(ubus_ctx, g_object);
}

void reconnect_cb(struct uloop_timeout *t)
{
    if (bus_rejoin() == 0) {
        OLOG_AS(6, "ostrel", "back on the bus\n");
        g_delay_ms = k_reconnect_first_ms;
        return;
    }
    uloop_timeout_set(t, g_delay_ms);
    g_delay_ms = reconnect_next_delay(g_delay_ms);
}

void connection_lost_cb(struct ubus_context *ctx)
{
    // The dead socket leaves the loop before the timer is set; watch_bus() adds the new one after
    // a reconnect.
    uloop_fd_delete(&ctx->sock);
    OLOG_AS(3, "ostrel", "lost the bus connection, reconnecting\n");
    g_delay_ms = k_reconnect_first_ms;
    reconnect_timer.cb = reconnect_cb;
    uloop_timeout_set(&reconnect_timer, g_delay_ms);
}
