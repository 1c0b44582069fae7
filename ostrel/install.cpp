// Handlers of "install" and "uninstall": package files in, apps out, and the registry kept in
// step with the package tool.
#include "ostrel.h"
#include "paths.h"
#include "pkg_check.h"
#include "pkg_helpers.h"
#include "supervision.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace
{

enum { INSTALL_URL };
enum { UNINSTALL_NAME };

const int kRespawnDelay = 5;
const int kThreshold = 5;
const int kRetry = 5;

// Longest local package path; a cut path would name another file.
const size_t kPkgPathMax = 255;

const char kInstallOptions[] = "--nodeps --force-removal-of-essential-packages "
                               "--force-downgrade --force-reinstall";
const char kRemoveOptions[] =
    "--force-depends --force-remove --force-removal-of-essential-packages";

// What one "install" call has gathered; everything here is released by finish_install.
struct install_call {
    char reason[128];
    std::string url;
    std::string pkg_path;
    char *control;    // extracted control file, or null
    char *name;       // Package
    char *version;    // Version
    char *arch;       // Architecture
    char *dl_reason;  // the download's own failure reason
    app_info *fresh;  // new record until it joins app_list
    bool name_in_use; // name or version now held by a record
};

int fail(install_call *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

int fail(install_call *c, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(c->reason, sizeof c->reason, format, ap);
    va_end(ap);
    return -1;
}

void set_text(char **field, const char *text)
{
    char *copy = text != nullptr ? strdup(text) : nullptr;
    std::free(*field);
    *field = copy;
}

void set_constants(app_info *app)
{
    app->respawn_delay = kRespawnDelay;
    app->threshold = kThreshold;
    app->retry = kRetry;
    app->respawn_timer.cb = app_respawn_cb;
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The record of exactly this package name (no alias).
app_info *find_record(const char *name)
{
    app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        if (std::strcmp(app->name, name) == 0)
            return app;
    }
    return nullptr;
}

// Brings the package file to pkg_path: a download for an address, the file itself for a
// local path. Anything else leaves pkg_path empty, which the extraction refuses.
int fetch_package(install_call *c)
{
    if (starts_with(c->url, "http://") || starts_with(c->url, "https://")) {
        c->pkg_path = ostrel::root_path(OSTREL_DOWNLOAD_FILE);
        int rc = _download_app(c->url.c_str(), c->pkg_path.c_str(), &c->dl_reason);
        if (rc != 0 || !_is_non_empty_file_exist(c->pkg_path.c_str()))
            return fail(c, "download failed: %s",
                        c->dl_reason != nullptr ? c->dl_reason : "file not found");
        return 0;
    }
    if (starts_with(c->url, "/") && c->url.size() <= kPkgPathMax)
        c->pkg_path = c->url;
    return 0;
}

// Reads the control file and checks it against the device; the new record gets its vendor.
int check_control(install_call *c)
{
    _get_simple_value(c->control, "Architecture", &c->arch);
    const char *device = device_arch != nullptr ? device_arch : "unknown";
    if (c->arch == nullptr || device_arch == nullptr || std::strcmp(c->arch, device_arch) != 0)
        return fail(c, "invalid arch: %s, should be %s", c->arch != nullptr ? c->arch : "??",
                    device);
    _get_simple_value(c->control, "Package", &c->name);
    _get_simple_value(c->control, "Version", &c->version);
    _get_simple_value(c->control, "Maintainer", &c->fresh->vendor);
    // The name becomes a directory, a command argument and a registry entry; one whose
    // executable's path does not fit could never be run, and is refused before the package
    // tool installs it.
    char exec_path[64];
    if (c->name == nullptr || c->version == nullptr || !is_plain_name(c->name) ||
        !app_exec_path(exec_path, c->name))
        return fail(c, "invalid name/version");
    return 0;
}

// Version of the package as the package tool now knows it, or null.
char *installed_version(const char *name)
{
    const char *argv[] = {get_opkg_cmd(), "info", name, nullptr};
    int null = open_null();
    int fd = -1;
    pid_t pid = spawn_reader(argv, null, &fd);
    if (null >= 0)
        close(null);
    if (pid < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        wait_tool(pid);
        return nullptr;
    }
    char *version = nullptr;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (version == nullptr && std::strncmp(line, "Version:", 8) == 0)
            version = _trim_whitespace(line + 8);
    }
    std::fclose(f);
    wait_tool(pid);
    return version;
}

// An update is done when the package tool holds the new version; a refused package leaves the
// old one in place, and the record must keep describing that one.
bool update_took(const install_call *c)
{
    if (!is_app_installed(c->name))
        return false;
    char *now = installed_version(c->name);
    bool same = now != nullptr && std::strcmp(now, c->version) == 0;
    std::free(now);
    return same;
}

// The start-at-boot switch as the app's control file holds it: -1 when it holds none.
int boot_switch(const char *name)
{
    char path[64];
    int n = std::snprintf(path, sizeof path, "%s/%s.control", OSTREL_INFO_DIR, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return -1;
    char *value = nullptr;
    _get_simple_value(ostrel::root_path(path).c_str(), "Disable", &value);
    int disable = value != nullptr ? (std::atoi(value) != 0 ? 1 : 0) : -1;
    std::free(value);
    return disable;
}

int update_app(install_call *c, app_info *app)
{
    bool was_running = app->pid > 0;
    if (was_running)
        runqueue_task_kill(&app->proc.task);
    // The package tool puts the new package's control file in place of the old one.
    int disable = boot_switch(app->name);
    _exec_opkg_cmd("install", c->pkg_path.c_str(), kInstallOptions);
    if (disable >= 0 && boot_switch(app->name) != disable)
        update_pkg_control(app->name, static_cast<unsigned int>(disable));
    bool took = update_took(c);
    if (took) {
        set_text(&app->version, c->version);
        set_text(&app->vendor, c->fresh->vendor != nullptr ? c->fresh->vendor : "");
        set_constants(app);
    }
    if (was_running) {
        // Started here at once: the restart that the kill planned is not needed any more.
        uloop_timeout_cancel(&app->respawn_timer);
        start_app(app);
    }
    app->install_time = get_install_time(app->name);
    return took ? 0 : fail(c, "install failed");
}

// What the package tool installed and the daemon does not take goes again, so that the
// package tool and the registry agree.
void undo_install(const char *name)
{
    _exec_opkg_cmd("remove", name, kRemoveOptions);
    char *left = installed_version(name);
    if (left != nullptr) {
        remove_app_files(name);
        remove_app_from_status(name);
    }
    std::free(left);
}

int add_app(install_call *c, bool from_bus)
{
    _exec_opkg_cmd("install", c->pkg_path.c_str(), kInstallOptions);
    if (!is_app_installed(c->name)) {
        undo_install(c->name);
        return fail(c, "install failed");
    }
    app_info *app = c->fresh;
    app->status = strdup("stopped");
    if (app->status == nullptr)
        return fail(c, "%s:%d: oom", "app_install", 273);
    app->name = c->name;
    app->version = c->version;
    c->name_in_use = true;
    app->pid = -1;
    app->enable = from_bus ? 0 : 1;
    app->install_time = get_install_time(app->name);
    set_constants(app);
    list_add(&app->list, &app_list);
    c->fresh = nullptr;
    return 0;
}

int run_install(install_call *c, struct blob_attr *msg, bool from_bus)
{
    struct blob_attr *tb[1] = {nullptr};
    if (msg != nullptr)
        blobmsg_parse(install_policy, 1, tb, blob_data(msg), blob_len(msg));
    if (tb[INSTALL_URL] == nullptr)
        return fail(c, "invalid argument");
    // The message may live in reply_buf, which the reply reuses.
    c->url = blobmsg_get_string(tb[INSTALL_URL]);
    if (c->url.empty())
        return fail(c, "invalid url");
    if (fetch_package(c) != 0)
        return -1;
    if (pkg_check_size(c->pkg_path.c_str(), c->reason, sizeof c->reason) != 0)
        return -1;
    c->control = _extract_control_file(c->pkg_path.c_str());
    if (c->control == nullptr)
        return fail(c, "invalid ipk");
    c->fresh = static_cast<app_info *>(std::calloc(1, sizeof(app_info)));
    if (c->fresh == nullptr)
        return fail(c, "%s:%d: oom", "app_install", 273);
    if (check_control(c) != 0)
        return -1;
    if (pkg_check_data(c->pkg_path.c_str(), c->name, c->reason, sizeof c->reason) != 0)
        return -1;
    // The record decides, not the package tool: a package installed behind the daemon's back
    // (or by an install that was cut short) gets a record like a new one, and an app whose
    // files went missing keeps its one record instead of gaining a second.
    app_info *app = find_record(c->name);
    return app != nullptr ? update_app(c, app) : add_app(c, from_bus);
}

void release_control(install_call *c)
{
    if (c->control == nullptr)
        return;
    std::string dir = c->control;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        dir.resize(slash);
        _remove_directory(dir.c_str());
    }
    std::free(c->control);
    c->control = nullptr;
}

void build_reply(const install_call *c, int result)
{
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_u32(&reply_buf, "result", static_cast<uint32_t>(result));
    if (c->name != nullptr)
        blobmsg_add_string(&reply_buf, "name", c->name);
    if (c->version != nullptr)
        blobmsg_add_string(&reply_buf, "version", c->version);
    if (result != 0)
        blobmsg_add_string(&reply_buf, "failreason", c->reason);
}

void release_call(install_call *c)
{
    if (!c->name_in_use) {
        std::free(c->name);
        std::free(c->version);
    }
    c->name = nullptr;
    c->version = nullptr;
    std::free(c->arch);
    std::free(c->dl_reason);
    _free_app_info(c->fresh);
}

int reply_uninstall(struct ubus_context *ctx, struct ubus_request_data *req, int result,
                    const char *reason)
{
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_u32(&reply_buf, "result", static_cast<uint32_t>(result));
    if (result != 0)
        blobmsg_add_string(&reply_buf, "failreason", reason);
    if (ctx != nullptr && req != nullptr)
        ubus_send_reply(ctx, req, reply_buf.head);
    return result;
}

bool is_protected(const char *name)
{
    return std::strcmp(name, "nwardclt") == 0 || std::strcmp(name, "nWardAP") == 0;
}

} // namespace

int install(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    install_call c{};
    int result = run_install(&c, msg, ctx != nullptr);
    unlink(ostrel::root_path(OSTREL_DOWNLOAD_FILE).c_str());
    release_control(&c);
    build_reply(&c, result);
    release_call(&c);
    if (ctx != nullptr && req != nullptr)
        ubus_send_reply(ctx, req, reply_buf.head);
    return result;
}

int uninstall(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    struct blob_attr *tb[1] = {nullptr};
    if (msg != nullptr)
        blobmsg_parse(appname_policy, 1, tb, blob_data(msg), blob_len(msg));
    if (tb[UNINSTALL_NAME] == nullptr)
        return reply_uninstall(ctx, req, -1, "invalid argument");
    const char *requested = blobmsg_get_string(tb[UNINSTALL_NAME]);
    app_info *app = get_app_by_name(requested);
    if (app == nullptr) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "%s not installed", requested);
        return reply_uninstall(ctx, req, -1, reason);
    }
    if (is_protected(app->name))
        return reply_uninstall(ctx, req, -1, "uninstall not allowed");
    if (app->pid > 0) {
        runqueue_task_kill(&app->proc.task);
        app->halt = true;
    }
    uloop_timeout_cancel(&app->respawn_timer);
    _exec_opkg_cmd("remove", app->name, kRemoveOptions);
    if (is_app_installed(app->name)) {
        remove_app_files(app->name);
        remove_app_from_status(app->name);
    }
    list_del(&app->list);
    _free_app_info(app);
    return reply_uninstall(ctx, req, 0, nullptr);
}
