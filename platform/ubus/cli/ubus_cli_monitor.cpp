// "ubus monitor": one line per message that the broker receives ("<-") or sends ("->"), with
// the client, the header's peer, the message type and the body's attributes as JSON, until the
// client is ended. -m TYPE keeps only the named types, -M r|t one direction.
#include "ubus_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <initializer_list>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace
{

const char *const type_names[] = {"hello",      "status",        "data",      "ping",
                                  "lookup",     "invoke",        "add_object", "remove_object",
                                  "subscribe",  "unsubscribe",   "notify"};
constexpr int n_types = int(sizeof(type_names) / sizeof(type_names[0]));

uint32_t g_types;  // bit per message type to show; 0: all
int g_direction = -1; // 1: sent by the broker, 0: received by it, -1: both

// The names under which the body's attributes are shown; the others are left out.
const char *attr_name(unsigned int id)
{
    switch (id) {
    case UBUS_ATTR_STATUS: return "status";
    case UBUS_ATTR_OBJPATH: return "objpath";
    case UBUS_ATTR_OBJID: return "objid";
    case UBUS_ATTR_METHOD: return "method";
    case UBUS_ATTR_OBJTYPE: return "objtype";
    case UBUS_ATTR_SIGNATURE: return "signature";
    case UBUS_ATTR_DATA: return "data";
    case UBUS_ATTR_ACTIVE: return "active";
    case UBUS_ATTR_NO_REPLY: return "no_reply";
    case UBUS_ATTR_USER: return "user";
    case UBUS_ATTR_GROUP: return "group";
    default: return nullptr;
    }
}

// The body as a blobmsg table, in the order of the attribute ids; sizes are checked, as the
// text comes from the broker.
char *body_json(struct blob_attr *body)
{
    static struct blob_buf b;
    struct blob_attr *tb[UBUS_ATTR_MAX] = {};
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, body, rem)
    {
        if (blob_id(cur) < UBUS_ATTR_MAX && !tb[blob_id(cur)])
            tb[blob_id(cur)] = cur;
    }
    blob_buf_init(&b, 0);
    for (struct blob_attr *attr : tb) {
        cur = attr;
        const char *name = cur ? attr_name(blob_id(cur)) : nullptr;
        if (!name)
            continue;
        size_t len = blob_len(cur);
        switch (blob_id(cur)) {
        case UBUS_ATTR_OBJPATH:
        case UBUS_ATTR_METHOD:
        case UBUS_ATTR_USER:
        case UBUS_ATTR_GROUP:
            if (len > 0 && static_cast<char *>(blob_data(cur))[len - 1] == '\0')
                blobmsg_add_string(&b, name, static_cast<char *>(blob_data(cur)));
            break;
        case UBUS_ATTR_ACTIVE:
        case UBUS_ATTR_NO_REPLY:
            if (len == 1)
                blobmsg_add_u8(&b, name, *static_cast<uint8_t *>(blob_data(cur)) != 0);
            break;
        case UBUS_ATTR_SIGNATURE:
        case UBUS_ATTR_DATA:
            blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, name, blob_data(cur), (unsigned int)len);
            break;
        default:
            if (len == 4)
                blobmsg_add_u32(&b, name, blob_get_u32(cur));
            break;
        }
    }
    return blobmsg_format_json(b.head, true);
}

void monitor_cb(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg)
{
    (void)ctx;
    (void)seq;
    struct blob_attr *tb[UBUS_MONITOR_MAX] = {};
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, msg, rem)
    {
        if (blob_id(cur) < UBUS_MONITOR_MAX)
            tb[blob_id(cur)] = cur;
    }
    for (int i : {UBUS_MONITOR_CLIENT, UBUS_MONITOR_PEER, UBUS_MONITOR_TYPE}) {
        if (!tb[i] || blob_len(tb[i]) != 4) {
            printf("Invalid monitor msg\n");
            return;
        }
    }
    if (!tb[UBUS_MONITOR_SEND] || blob_len(tb[UBUS_MONITOR_SEND]) != 1 || !tb[UBUS_MONITOR_DATA]) {
        printf("Invalid monitor msg\n");
        return;
    }
    uint32_t type = blob_get_u32(tb[UBUS_MONITOR_TYPE]);
    int send = blob_get_u8(tb[UBUS_MONITOR_SEND]) ? 1 : 0;
    if ((g_types && (type >= 32 || !(g_types & (1u << type)))) ||
        (g_direction >= 0 && send != g_direction))
        return;
    char *json = body_json(tb[UBUS_MONITOR_DATA]);
    printf("%s %08x #%08x %14s: %s\n", send ? "->" : "<-", blob_get_u32(tb[UBUS_MONITOR_CLIENT]),
           blob_get_u32(tb[UBUS_MONITOR_PEER]),
           type < uint32_t(n_types) ? type_names[type] : "unknown", json ? json : "{}");
    fflush(stdout);
    free(json);
}

} // namespace

bool cli_monitor_type(const char *name)
{
    for (int i = 0; i < n_types; i++) {
        if (!strcmp(name, type_names[i])) {
            g_types |= 1u << i;
            return true;
        }
    }
    return false;
}

bool cli_monitor_direction(const char *dir)
{
    if (strcmp(dir, "r") && strcmp(dir, "t"))
        return false;
    g_direction = dir[0] == 't';
    return true;
}

int cli_monitor(struct ubus_context *ctx, int argc, char **argv)
{
    (void)argc;
    (void)argv;
    ctx->monitor_cb = monitor_cb;
    int ret = ubus_monitor_start(ctx);
    if (ret)
        return ret;
    cli_run_loop(ctx, -1);
    ubus_monitor_stop(ctx);
    return 0;
}
