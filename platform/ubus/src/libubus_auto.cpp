// Connections that come back by themselves: tried at once, then once a second until the broker
// answers; a lost connection is tried again the same way, with its objects added again. The
// callback runs once, on the first connection.
#include "ubus_internal.h"

namespace
{

constexpr int kRetryMs = 1000;

void reconnect_cb(struct uloop_timeout *t)
{
    auto *conn = container_of(t, struct ubus_auto_conn, timer);
    if (ubus_reconnect(&conn->ctx, conn->path) != 0) {
        uloop_timeout_set(t, kRetryMs);
        return;
    }
    ubus_add_uloop(&conn->ctx);
}

void lost_cb(struct ubus_context *ctx)
{
    auto *conn = container_of(ctx, struct ubus_auto_conn, ctx);
    conn->timer.cb = reconnect_cb;
    uloop_timeout_set(&conn->timer, kRetryMs);
}

void connect_cb(struct uloop_timeout *t)
{
    auto *conn = container_of(t, struct ubus_auto_conn, timer);
    if (ubus_connect_ctx(&conn->ctx, conn->path) != 0) {
        uloop_timeout_set(t, kRetryMs);
        return;
    }
    conn->ctx.connection_lost = lost_cb;
    ubus_add_uloop(&conn->ctx);
    if (conn->cb)
        conn->cb(&conn->ctx);
}

} // namespace

void ubus_auto_connect(struct ubus_auto_conn *conn)
{
    conn->timer.cb = connect_cb;
    connect_cb(&conn->timer);
}
