// Temporary stand-ins for concerns that are not written yet; each block goes away with the
// file that brings the real functions, and this file with the last of them.
#include "ostrel.h"

#if !__has_include("preinstall.cpp")
void preinstall_scan() {}
void start_apps() {}
#endif

#if !__has_include("install.cpp")
static int not_available(struct ubus_context *ctx, struct ubus_request_data *req)
{
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_u32(&reply_buf, "result", static_cast<uint32_t>(-1));
    blobmsg_add_string(&reply_buf, "failreason", "not available");
    if (ctx != nullptr && req != nullptr)
        ubus_send_reply(ctx, req, reply_buf.head);
    return -1;
}
int install(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    (void)msg;
    return not_available(ctx, req);
}
int uninstall(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    (void)msg;
    return not_available(ctx, req);
}
#endif
