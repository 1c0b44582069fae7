// Temporary stand-ins for concerns that are not written yet; each block goes away with the
// file that brings the real functions.
#include "ostrel.h"

#include <cstdlib>
#include <cstring>

#if !__has_include("registry.cpp")
struct list_head app_list = LIST_HEAD_INIT(app_list);
char *device_arch;
void create_app_list() {}
struct app_info *get_app_by_name(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        if (std::strcmp(app->name, name) == 0)
            return app;
    }
    return nullptr;
}
void update_pkg_control(const char *name, unsigned int disable)
{
    (void)name;
    (void)disable;
}
void _free_app_info(struct app_info *app)
{
    if (app == nullptr)
        return;
    std::free(app->name);
    std::free(app->version);
    std::free(app->vendor);
    std::free(app->status);
    std::free(app);
}
#endif

#if !__has_include("pkg_helpers.cpp")
char *get_arch_from_opkg()
{
    return nullptr;
}
#endif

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
