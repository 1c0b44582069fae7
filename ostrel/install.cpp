// Handlers of "install" and "uninstall": package files in, apps out, and the registry kept in
// step with the package tool.
#include "contain.h"
#include "install_job.h"
#include "journal.h"
#include "log.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_check.h"
#include "pkg_control.h"
#include "pkg_encode.h"
#include "pkg_fetch.h"
#include "pkg_helpers.h"
#include "supervision.h"
#include "text.h"
#include "tool_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

enum { INSTALL_URL };
enum { UNINSTALL_NAME };

// Longest local package path; a cut path would name another file.
const size_t kPkgPathMax = 255;

const char kInstallOptions[] = "--nodeps --force-removal-of-essential-packages "
                               "--force-downgrade --force-reinstall";
const char kRemoveOptions[] =
    "--force-depends --force-remove --force-removal-of-essential-packages";

// What one install has gathered; the fresh record is released by release_call.
struct install_call {
    char reason[128];
    std::string url;
    std::string pkg_path;
    std::string control; // extracted control file, or empty
    std::string name;    // Package
    std::string version; // Version
    bool has_name;       // the control file gave a name (and a version: has_version)
    bool has_version;
    app_info *fresh; // new record until it joins app_list
    // The package handed to the package tool, written by the daemon from what it accepted.
    std::string checked;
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

// The value of `key` in the control file; false when it holds none.
bool control_text(const std::string &control, const char *key, std::string *value)
{
    char *text = control_file_value(control.c_str(), key);
    if (text == nullptr)
        return false;
    *value = text;
    std::free(text);
    return true;
}

// Reads the control file and checks it against the device; the new record gets its vendor.
int check_control(install_call *c)
{
    std::string arch;
    bool has_arch = control_text(c->control, "Architecture", &arch);
    const char *device = device_arch != nullptr ? device_arch : "unknown";
    if (!has_arch || device_arch == nullptr || arch != device_arch)
        return fail(c, "invalid arch: %s, should be %s", has_arch ? arch.c_str() : "??", device);
    c->has_name = control_text(c->control, "Package", &c->name);
    c->has_version = control_text(c->control, "Version", &c->version);
    c->fresh->vendor = control_file_value(c->control.c_str(), "Maintainer");
    // The name becomes a directory, a command argument and a registry entry; one whose
    // executable's path does not fit could never be run, and is refused before the package
    // tool installs it.
    char exec_path[64];
    if (!c->has_name || !c->has_version || !is_plain_name(c->name.c_str()) ||
        !app_exec_path(exec_path, c->name.c_str()))
        return fail(c, "invalid name/version");
    return 0;
}

// The start-at-boot switch as the app's control file holds it: -1 when it holds none.
int boot_switch(const char *name)
{
    char path[64];
    if (!app_control_path(path, name))
        return -1;
    char *value = nullptr;
    _get_simple_value(ostrel::root_path(path).c_str(), "Disable", &value);
    int disable = value != nullptr ? (std::atoi(value) != 0 ? 1 : 0) : -1;
    std::free(value);
    return disable;
}

void release_control(install_call *c)
{
    if (c->control.empty())
        return;
    size_t slash = c->control.rfind('/');
    if (slash != std::string::npos && slash > 0)
        _remove_directory(c->control.substr(0, slash).c_str());
    c->control.clear();
}

void release_call(install_call *c)
{
    _free_app_info(c->fresh);
    c->fresh = nullptr;
}

// The one package job (an install or an uninstall) in progress. Over the bus a job runs in the
// event loop and its reply is deferred; the start-up scan runs it to its end at once.
struct pkg_job {
    bool active;
    bool in_loop;
    bool start_at_boot; // a new app's start-at-boot switch
    job_done_fn done;
    install_call c;
    std::string name;        // package of an update or an uninstall
    bool update;             // install over an installed package with a record
    bool was_running;        // the updated app ran (or was queued) when the package tool began
    int boot_disable;        // its start-at-boot switch before the package tool ran, or -1
    bool tool_failed;        // the package tool's install run failed, or was stopped at its limit
    std::string work_before; // the package tool's work directories before its run
    tool_done_fn after_tool; // the job's next step once the package tool's run has ended
    int result;
    pkg_download dl;
    tool_run run;
};

pkg_job g_job;

const char kBusyReason[] = "another install or uninstall is in progress";

void job_begin(bool in_loop, job_done_fn done)
{
    g_job.active = true;
    g_job.in_loop = in_loop;
    g_job.start_at_boot = false;
    g_job.done = done;
    g_job.c = install_call{};
    g_job.name.clear();
    g_job.update = false;
    g_job.was_running = false;
    g_job.boot_disable = -1;
    g_job.tool_failed = false;
    g_job.result = -1;
}

// The job is over: its caller hears how it ended.
void job_end(const job_outcome &out)
{
    g_job.result = out.result;
    g_job.active = false;
    g_job.done(out);
}

// The end of a change run: the run is forgotten and its work directories go, whether it
// succeeded, failed or was stopped.
void tool_ended(tool_run *run)
{
    txn_tool_ended();
    txn_remove_new_work_dirs(g_job.work_before);
    g_job.after_tool(run);
}

// Runs a verb of the package tool as a step of the job; `next` follows its end.
void run_opkg(const char *verb, const char *operand, const char *options, tool_done_fn next)
{
    g_job.run = tool_run();
    g_job.run.done = tool_ended;
    g_job.run.started = txn_tool_started;
    g_job.after_tool = next;
    g_job.work_before = txn_work_dirs();
    opkg_change_start(&g_job.run, verb, operand, options, g_job.in_loop);
}

// Whether a change run did its work: it ended on its own with status 0.
bool tool_succeeded(const tool_run *run)
{
    return run->outcome == TOOL_DONE && WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
}

// Asks the package tool what it knows of the job's package; `next` reads the answer.
void query_opkg(tool_done_fn next)
{
    g_job.run = tool_run();
    g_job.run.done = next;
    opkg_query_start(&g_job.run, "info", g_job.name.c_str(), g_job.in_loop);
}

// The "Version:" value of the package tool's "info" answer, or empty.
std::string info_version(const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, 8, "Version:") == 0) {
            char *v = _trim_whitespace(line.c_str() + 8);
            std::string version = v != nullptr ? v : "";
            std::free(v);
            return version;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::string();
}

// ---- install

// The end of every install: the download and the extraction go, the reply goes out.
void finish_install(int result)
{
    install_call *c = &g_job.c;
    unlink(ostrel::root_path(OSTREL_DOWNLOAD_FILE).c_str());
    release_control(c);
    release_call(c);
    job_end({result, c->has_name ? c->name.c_str() : nullptr,
             c->has_version ? c->version.c_str() : nullptr, c->reason});
}

// Starts the app again after its package was replaced: it ran when the package tool began,
// or a "run" came while the tool worked and started the old files.
void restart_updated(app_info *app)
{
    bool running_now = app_is_live(app);
    if (!g_job.was_running && !running_now)
        return;
    kill_app(app);
    start_app(app);
}

void update_known(tool_run *run)
{
    install_call *c = &g_job.c;
    app_info *app = find_app_exact(g_job.name.c_str());
    if (app == nullptr) { // cannot happen while the job holds the package slot
        txn_record undone;
        txn_settle(&undone);
        finish_install(fail(c, "install failed"));
        return;
    }
    // An update is done when the package tool ran through and holds the new version with its
    // executable. Anything less puts the old package back whole, and the record keeps
    // describing it.
    bool took = !g_job.tool_failed && is_app_file_exist(c->name.c_str()) &&
                opkg_info_says_known(run->text) && info_version(run->text) == c->version;
    if (took) {
        txn_commit();
    } else {
        txn_record undone;
        txn_settle(&undone);
    }
    if (g_job.boot_disable >= 0 && boot_switch(app->name) != g_job.boot_disable)
        update_pkg_control(app->name, static_cast<unsigned int>(g_job.boot_disable));
    if (took) {
        set_text(&app->version, c->version.c_str());
        set_text(&app->vendor, c->fresh->vendor != nullptr ? c->fresh->vendor : "");
        set_supervision_defaults(app);
    }
    restart_updated(app);
    app->install_time = get_install_time(app->name);
    finish_install(took ? 0 : fail(c, "install failed"));
}

void add_known(tool_run *run)
{
    install_call *c = &g_job.c;
    bool known = opkg_info_says_known(run->text);
    // A run that failed or was stopped may have done part of its work, and a package without
    // its executable is no app: the package root goes back to what it was, so that the tool
    // and the registry agree.
    if (g_job.tool_failed || !known || !is_app_file_exist(c->name.c_str())) {
        txn_record undone;
        txn_settle(&undone);
        finish_install(fail(c, "install failed"));
        return;
    }
    txn_commit();
    app_info *app = c->fresh;
    app->name = strdup(c->name.c_str());
    app->version = strdup(c->version.c_str());
    if (app->name == nullptr || app->version == nullptr) {
        finish_install(fail(c, "%s:%d: oom", "app_install", 273));
        return;
    }
    app->pid = -1;
    app->enable = g_job.start_at_boot ? 1 : 0;
    app->install_time = get_install_time(app->name);
    list_add(&app->list, &app_list);
    c->fresh = nullptr;
    // The switch is the app's own from now on: a restart of the daemon reads it back.
    update_pkg_control(app->name, app->enable != 0 ? 0 : 1);
    contain_app_installed(app->name);
    finish_install(0);
}

void installed(tool_run *run)
{
    g_job.tool_failed = !tool_succeeded(run);
    query_opkg(g_job.update ? update_known : add_known);
}

// The package tool installs the checked package: over the record's app (stopped first), or as
// a new one.
void install_package()
{
    install_call *c = &g_job.c;
    g_job.name = c->name;
    app_info *app = find_app_exact(c->name.c_str());
    g_job.update = app != nullptr;
    if (app != nullptr) {
        // An app waiting for its restart counts as running: it runs again after the update.
        g_job.was_running = app_is_live(app) && !app->halt;
        // It must not run while its files are replaced; it starts again once the job is done.
        kill_app(app);
        // The package tool puts the new package's control file in place of the old one.
        g_job.boot_disable = boot_switch(app->name);
    }
    // What is there of the package is kept aside before the package tool changes anything.
    txn_record rec;
    rec.name = c->name;
    rec.old_version = app != nullptr && app->version != nullptr ? app->version : "";
    rec.new_version = c->version;
    rec.op = txn_package_present(c->name.c_str()) ? TXN_UPDATE : TXN_INSTALL;
    if ((rec.op == TXN_UPDATE && txn_backup(c->name.c_str()) != 0) || txn_begin(rec) != 0) {
        OLOG_AS(3, "app_install", "cannot keep %s aside: %m\n", c->name.c_str());
        if (app != nullptr)
            restart_updated(app);
        finish_install(fail(c, "install failed"));
        return;
    }
    run_opkg("install", c->checked.c_str(), kInstallOptions, installed);
}

// The package's size is checked and its control file extracted, unless the caller did both.
int extract_control(install_call *c)
{
    if (!c->control.empty())
        return 0;
    if (pkg_check_size(c->pkg_path.c_str(), c->reason, sizeof c->reason) != 0)
        return -1;
    char *control = _extract_control_file(c->pkg_path.c_str());
    if (control == nullptr)
        return fail(c, "invalid ipk");
    c->control = control;
    std::free(control);
    return 0;
}

// Control checks, then the package tool. The checks are quick and bounded, so they run at once.
void check_package()
{
    install_call *c = &g_job.c;
    if (extract_control(c) != 0) {
        finish_install(-1);
        return;
    }
    c->fresh = new_app_info();
    if (c->fresh == nullptr) {
        finish_install(fail(c, "%s:%d: oom", "app_install", 273));
        return;
    }
    // The package tool gets only the package that the daemon wrote from what it accepted.
    c->checked = pkg_checked_path(c->control.c_str());
    if (check_control(c) != 0 ||
        pkg_reencode(c->pkg_path.c_str(), c->name.c_str(), c->control.c_str(), c->checked.c_str(),
                     c->reason, sizeof c->reason) != 0) {
        finish_install(-1);
        return;
    }
    // The download is not read again: its room goes to the package handed on.
    if (c->pkg_path == ostrel::root_path(OSTREL_DOWNLOAD_FILE))
        unlink(c->pkg_path.c_str());
    // Every check of the package file itself comes before this point: from here on the
    // package tool changes the package root.
    //
    // The record decides, not the package tool: a package installed behind the daemon's back
    // (or by an install that was cut short) gets a record like a new one, and an app whose
    // files went missing keeps its one record instead of gaining a second.
    install_package();
}

void downloaded(pkg_download *d)
{
    install_call *c = &g_job.c;
    if (d->rc != 0 || !_is_non_empty_file_exist(c->pkg_path.c_str())) {
        fail(c, "download failed: %s", d->reason != nullptr ? d->reason : "file not found");
        std::free(d->reason);
        d->reason = nullptr;
        finish_install(-1);
        return;
    }
    check_package();
}

// Brings the package file to pkg_path: a download for an address, the file itself for a
// local path. Anything else leaves pkg_path empty, which the extraction refuses.
void fetch_package()
{
    install_call *c = &g_job.c;
    if (starts_with(c->url, "http://") || starts_with(c->url, "https://")) {
        c->pkg_path = ostrel::root_path(OSTREL_DOWNLOAD_FILE);
        g_job.dl = pkg_download();
        g_job.dl.url = c->url;
        g_job.dl.dest = c->pkg_path;
        g_job.dl.done = downloaded;
        download_start(&g_job.dl, g_job.in_loop);
        return;
    }
    if (starts_with(c->url, "/") && c->url.size() <= kPkgPathMax)
        c->pkg_path = c->url;
    check_package();
}

// ---- uninstall

void finish_uninstall(int result, const char *reason)
{
    job_end({result, nullptr, nullptr, reason});
}

// After the removal run: what the package tool still knows, or left of the files, goes by hand.
void removal_checked(tool_run *run)
{
    (void)run;
    // Whatever the package tool left goes: its record of the package, and the whole app
    // directory with the files the app wrote itself.
    txn_remove_package(g_job.name.c_str());
    txn_commit();
    contain_app_removed(g_job.name.c_str());
    finish_uninstall(0, nullptr);
}

void removed(tool_run *run)
{
    (void)run;
    query_opkg(removal_checked);
}

void remove_package()
{
    txn_record rec;
    rec.op = TXN_REMOVE;
    rec.name = g_job.name;
    // Without the journal a cut removal still ends in a whole state: a package without its
    // executable is left out of the registry and can be uninstalled again.
    txn_begin(rec);
    run_opkg("remove", g_job.name.c_str(), kRemoveOptions, removed);
}

// A package that the package tool lists but the registry does not (its files went missing,
// say after a removal cut short): it is removed all the same.
void orphan_checked(tool_run *run)
{
    if (!opkg_info_says_known(run->text) && !txn_package_present(g_job.name.c_str())) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "%s not installed", g_job.name.c_str());
        finish_uninstall(-1, reason);
        return;
    }
    remove_package();
}

// ---- the bus side: a request whose reply follows the end of its job

struct pending_reply {
    bool deferred;
    unsigned int bus_generation;
    struct ubus_request_data req;
};

pending_reply g_pending;

void defer_reply(struct ubus_context *ctx, struct ubus_request_data *req)
{
    g_pending.deferred = ctx != nullptr && req != nullptr;
    g_pending.bus_generation = bus_generation;
    if (g_pending.deferred)
        ubus_defer_request(ctx, req, &g_pending.req);
}

// Sends the reply built in reply_buf on the deferred request, unless the request came over a
// bus connection that has been lost since: its caller is gone, and its ids may name another
// client on the new one.
void send_deferred(int result)
{
    if (g_pending.deferred && g_pending.bus_generation == bus_generation && ubus_ctx != nullptr) {
        ubus_send_reply(ubus_ctx, &g_pending.req, reply_buf.head);
        ubus_complete_deferred_request(ubus_ctx, &g_pending.req, result);
    }
    g_pending.deferred = false;
}

void build_install_reply(const job_outcome &out)
{
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_u32(&reply_buf, "result", static_cast<uint32_t>(out.result));
    if (out.name != nullptr)
        blobmsg_add_string(&reply_buf, "name", out.name);
    if (out.version != nullptr)
        blobmsg_add_string(&reply_buf, "version", out.version);
    if (out.result != 0)
        blobmsg_add_string(&reply_buf, "failreason", out.reason);
}

void install_replied(const job_outcome &out)
{
    build_install_reply(out);
    send_deferred(out.result);
}

void uninstall_replied(const job_outcome &out)
{
    reply_result(nullptr, nullptr, out.result, out.reason);
    send_deferred(out.result);
}

// Answers at once a call that never became the job.
int refuse_install(struct ubus_context *ctx, struct ubus_request_data *req, const char *reason)
{
    // The download file and the extraction belong to the job in progress, if any.
    if (!g_job.active)
        unlink(ostrel::root_path(OSTREL_DOWNLOAD_FILE).c_str());
    build_install_reply({-1, nullptr, nullptr, reason});
    if (ctx != nullptr && req != nullptr)
        ubus_send_reply(ctx, req, reply_buf.head);
    return -1;
}

} // namespace

void package_job_abandon()
{
    if (!g_job.active)
        return;
    // A package tool at work is ended, and the journalled change undone (a removal finished)
    // now rather than at the next start.
    download_abandon(&g_job.dl);
    if (tool_run_active(&g_job.run)) {
        tool_run_abandon(&g_job.run);
        txn_tool_ended();
        txn_remove_new_work_dirs(g_job.work_before);
    }
    txn_record rec;
    txn_settle(&rec);
    release_control(&g_job.c);
    release_call(&g_job.c);
    unlink(ostrel::root_path(OSTREL_DOWNLOAD_FILE).c_str());
    g_job.active = false;
}

bool package_job_drop_restart(const char *name)
{
    if (!g_job.active || !g_job.update || !g_job.was_running || g_job.name != name)
        return false;
    g_job.was_running = false;
    return true;
}

void package_job_note_switch(const char *name, unsigned int disable)
{
    if (g_job.active && g_job.update && g_job.name == name)
        g_job.boot_disable = disable != 0 ? 1 : 0;
}

void package_job_recover()
{
    txn_end_stale_tool();
    txn_record rec;
    if (!txn_settle(&rec))
        return;
    const char *done = rec.op == TXN_UPDATE   ? "put back at its old version"
                       : rec.op == TXN_REMOVE ? "removal finished"
                                              : "install undone";
    OLOG(4, "%s: %s after a cut-short %s\n", rec.name.c_str(), done,
         rec.op == TXN_REMOVE ? "removal" : "install");
}

int install_start(install_request req)
{
    if (g_job.active) {
        job_outcome busy{-1, nullptr, nullptr, kBusyReason};
        req.done(busy);
        return -1;
    }
    job_begin(req.in_loop, req.done);
    g_job.start_at_boot = req.start_at_boot;
    g_job.c.url = req.url;
    g_job.c.control = req.control;
    if (!g_job.c.control.empty())
        g_job.c.pkg_path = req.url;
    fetch_package();
    return g_job.in_loop ? 0 : g_job.result;
}

int uninstall_start(const std::string &name, bool orphan, bool in_loop, job_done_fn done)
{
    if (g_job.active) {
        done({-1, nullptr, nullptr, kBusyReason});
        return -1;
    }
    job_begin(in_loop, done);
    g_job.name = name;
    if (orphan)
        query_opkg(orphan_checked);
    else
        remove_package();
    return g_job.in_loop ? 0 : g_job.result;
}

int install(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    struct blob_attr *tb[1] = {nullptr};
    if (msg != nullptr)
        blobmsg_parse(install_policy, 1, tb, blob_data(msg), blob_len(msg));
    if (tb[INSTALL_URL] == nullptr)
        return refuse_install(ctx, req, "invalid argument");
    install_request r;
    // The message may live in reply_buf, which the reply reuses.
    r.url = blobmsg_get_string(tb[INSTALL_URL]);
    if (r.url.empty())
        return refuse_install(ctx, req, "invalid url");
    // One install at a time: the download file is one fixed name, and the package tool keeps
    // one database. A second call is told at once rather than kept waiting past its
    // caller's patience.
    if (g_job.active)
        return refuse_install(ctx, req, kBusyReason);
    r.in_loop = ctx != nullptr && req != nullptr;
    // Called without a bus, the handler installs for the daemon itself: the app starts at boot.
    r.start_at_boot = ctx == nullptr;
    r.done = install_replied;
    defer_reply(ctx, req);
    int result = install_start(r);
    // Over the bus the reply is deferred and this status is not sent.
    return r.in_loop ? 0 : result;
}

int uninstall(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    struct blob_attr *tb[1] = {nullptr};
    if (msg != nullptr)
        blobmsg_parse(appname_policy, 1, tb, blob_data(msg), blob_len(msg));
    if (tb[UNINSTALL_NAME] == nullptr)
        return reply_result(ctx, req, -1, "invalid argument");
    const char *requested = blobmsg_get_string(tb[UNINSTALL_NAME]);
    app_info *app = get_app_by_name(requested);
    char reason[128];
    std::snprintf(reason, sizeof reason, "%s not installed", requested);
    bool orphan_candidate = is_plain_name(requested) && !is_protected_app(requested);
    if (app == nullptr && !orphan_candidate)
        return reply_result(ctx, req, -1, reason);
    if (app != nullptr && is_protected_app(app->name))
        return reply_result(ctx, req, -1, "uninstall not allowed");
    if (g_job.active)
        return reply_result(ctx, req, -1, kBusyReason);

    std::string name = app != nullptr ? app->name : requested;
    if (app != nullptr) {
        // The record leaves the registry now: nothing may start the app while the package
        // tool removes it, and nothing refers to the record once its task and timer are gone.
        kill_app(app);
        app->halt = true;
        release_app(app);
    }
    bool in_loop = ctx != nullptr && req != nullptr;
    defer_reply(ctx, req);
    int result = uninstall_start(name, app == nullptr, in_loop, uninstall_replied);
    return in_loop ? 0 : result;
}
