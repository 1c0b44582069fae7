// Handlers of "run", "stop", "list" and of the methods passed on to an app's own bus object.
// Every reply is built in reply_buf: "result" (0 on success) and, on failure, "failreason".
#include "ostrel.h"
#include "bus_methods.h"
#include "install_job.h"
#include "paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

enum { APPNAME_NAME };
enum { APPRUN_NAME, APPRUN_DEBUG };
enum { POSTMSG_NAME, POSTMSG_MESSAGE };

const struct blobmsg_policy install_policy[1] = {{"url", BLOBMSG_TYPE_STRING}};
const struct blobmsg_policy appname_policy[1] = {{"appname", BLOBMSG_TYPE_STRING}};
const struct blobmsg_policy apprun_policy[2] = {{"appname", BLOBMSG_TYPE_STRING},
                                                {"debug", BLOBMSG_TYPE_INT32}};
const struct blobmsg_policy postmsg_policy[2] = {{"appname", BLOBMSG_TYPE_STRING},
                                                 {"message", BLOBMSG_TYPE_TABLE}};

namespace
{

const int k_run_reply_delay_ms = 200;
const int k_forward_timeout_ms = 2000;
const int k_postmsg_timeout_ms = 6000;

// One per successful "run", answered once by its timer. It keeps the app's name, not the
// record: the record may be uninstalled before the timer fires.
struct run_request {
    struct ubus_request_data req;
    struct uloop_timeout timeout;
    char *app_name;
    unsigned int bus_generation;
};

// One per call passed on to an app's own object, until the app answers or its time is up. The
// caller's request is deferred and answered from here, so that a slow app holds up no other
// call and no restart. Like a run request it keeps names, not the record.
struct forward_request {
    struct ubus_request_data caller;
    struct ubus_request out;      // the call to the app's object
    struct uloop_timeout timeout; // the app's time to answer
    struct blob_attr *answer;     // postmsg: the app's last data message
    bool wants_answer;            // postmsg: the answer is passed back
    char *requested;              // the name as the caller gave it
    unsigned int bus_generation;
};

int reply_failure(struct ubus_context *ctx, struct ubus_request_data *req, int result,
                  const char *format, const char *arg1, const char *arg2 = nullptr)
{
    char reason[128];
    std::snprintf(reason, sizeof reason, format, arg1, arg2);
    return reply_result(ctx, req, result, reason);
}

// The reply to a passed-on call once the app has answered (status 0), failed or run out of
// time: the app's status and its text, or the app's answer for "postmsg". Returns the status
// of the caller's call.
int reply_forwarded(struct ubus_context *ctx, struct ubus_request_data *req, int ret,
                    const struct forward_request *fr)
{
    if (ret != 0)
        return reply_failure(ctx, req, ret, "%s", ubus_strerror(ret));
    if (!fr->wants_answer)
        return reply_result(ctx, req, 0, nullptr);
    if (fr->answer == nullptr)
        return reply_failure(ctx, req, -1, "no data from %s", fr->requested);
    ubus_send_reply(ctx, req, fr->answer);
    return 0;
}

void forward_end(struct forward_request *fr, int ret)
{
    uloop_timeout_cancel(&fr->timeout);
    // A request of a bus connection lost since has no caller any more.
    if (fr->bus_generation == bus_generation) {
        int status = reply_forwarded(ubus_ctx, &fr->caller, ret, fr);
        ubus_complete_deferred_request(ubus_ctx, &fr->caller, status);
    }
    std::free(fr->answer);
    std::free(fr->requested);
    std::free(fr);
}

void forward_complete_cb(struct ubus_request *r, int ret)
{
    forward_end(container_of(r, struct forward_request, out), ret);
}

void forward_timeout_cb(struct uloop_timeout *t)
{
    struct forward_request *fr = container_of(t, struct forward_request, timeout);
    // Taken off the context's list of waiting requests whatever happened to the connection:
    // the request is freed next.
    ubus_abort_request(ubus_ctx, &fr->out);
    forward_end(fr, UBUS_STATUS_TIMEOUT);
}

// The last data message of a "postmsg" answer; an empty one clears it.
void postmsg_data_cb(struct ubus_request *r, int type, struct blob_attr *msg)
{
    (void)type;
    struct forward_request *fr = container_of(r, struct forward_request, out);
    std::free(fr->answer);
    fr->answer = nullptr;
    if (msg != nullptr && blob_len(msg) > 0)
        fr->answer = blob_memdup(msg);
}

// Calls `method` of the app's object `id` and answers the caller when the app has answered,
// at most `timeout_ms` later.
int forward_start(struct ubus_context *ctx, struct ubus_request_data *req, uint32_t id,
                  const char *method, struct blob_attr *msg, int timeout_ms, bool wants_answer,
                  const char *requested)
{
    auto *fr =
        static_cast<struct forward_request *>(std::calloc(1, sizeof(struct forward_request)));
    char *name = strdup(requested);
    if (fr == nullptr || name == nullptr) {
        std::free(fr);
        std::free(name);
        return reply_result(ctx, req, -1, "out of memory");
    }
    fr->requested = name;
    fr->wants_answer = wants_answer;
    int ret = ubus_invoke_async(ctx, id, method, msg, &fr->out);
    if (ret != 0) {
        std::free(name);
        std::free(fr);
        return reply_failure(ctx, req, ret, "%s", ubus_strerror(ret));
    }
    fr->out.data_cb = postmsg_data_cb;
    fr->out.complete_cb = forward_complete_cb;
    fr->bus_generation = bus_generation;
    ubus_defer_request(ctx, req, &fr->caller);
    fr->timeout.cb = forward_timeout_cb;
    uloop_timeout_set(&fr->timeout, timeout_ms);
    // An answer that came in meanwhile completes the request at once.
    ubus_complete_request_async(ctx, &fr->out);
    return 0;
}

int parse(const struct blobmsg_policy *policy, int n, struct blob_attr **tb, struct blob_attr *msg)
{
    for (int i = 0; i < n; ++i)
        tb[i] = nullptr;
    if (msg == nullptr)
        return -1;
    return blobmsg_parse(policy, n, tb, blob_data(msg), blob_len(msg));
}

void run_reply_cb(struct uloop_timeout *t)
{
    struct run_request *rr = container_of(t, struct run_request, timeout);
    // A request of a bus connection lost since has no caller any more.
    if (rr->bus_generation == bus_generation) {
        struct app_info *app = get_app_by_name(rr->app_name);
        if (app == nullptr || app->pid == -1)
            reply_result(ubus_ctx, &rr->req, -1, "run failed");
        else
            reply_result(ubus_ctx, &rr->req, 0, nullptr);
        ubus_complete_deferred_request(ubus_ctx, &rr->req, 0);
    }
    std::free(rr->app_name);
    std::free(rr);
}

bool path_exists(const char *gw_path)
{
    struct stat st;
    return lstat(ostrel::root_path(gw_path).c_str(), &st) == 0;
}

// The record named in the "appname" field, or a failure reply. Returns null after replying.
struct app_info *find_app(struct ubus_context *ctx, struct ubus_request_data *req,
                          struct blob_attr *name_attr, int *result)
{
    if (name_attr == nullptr) {
        *result = reply_result(ctx, req, -1, "invalid argument");
        return nullptr;
    }
    const char *name = blobmsg_get_string(name_attr);
    struct app_info *app = get_app_by_name(name);
    if (app == nullptr)
        *result = reply_failure(ctx, req, -1, "%s not installed", name);
    return app;
}

// Looks up the app's own object; replies and returns non-zero on failure.
int lookup_app_object(struct ubus_context *ctx, struct ubus_request_data *req,
                      const struct app_info *app, const char *requested, uint32_t *id)
{
    *id = 0;
    int ret = ubus_lookup_id(ctx, app->name, id);
    if (ret == 0 && *id == 0)
        ret = UBUS_STATUS_NOT_FOUND; // the broker hid the object from us
    if (ret != 0)
        reply_failure(ctx, req, ret, "%s: %s", requested, ubus_strerror(ret));
    return ret;
}

int forward_call(struct ubus_context *ctx, struct ubus_request_data *req, const char *method,
                 struct blob_attr *msg)
{
    struct blob_attr *tb[1];
    parse(appname_policy, 1, tb, msg);
    int result = 0;
    struct app_info *app = find_app(ctx, req, tb[APPNAME_NAME], &result);
    if (app == nullptr)
        return result;
    const char *requested = blobmsg_get_string(tb[APPNAME_NAME]);
    if (app->pid < 0)
        return reply_failure(ctx, req, -1, "%s not running", requested);
    uint32_t id;
    int ret = lookup_app_object(ctx, req, app, requested, &id);
    if (ret != 0)
        return ret;
    return forward_start(ctx, req, id, method, nullptr, k_forward_timeout_ms, false, requested);
}

} // namespace

int reply_result(struct ubus_context *ctx, struct ubus_request_data *req, int result,
                 const char *failreason)
{
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_u32(&reply_buf, "result", static_cast<uint32_t>(result));
    if (result != 0)
        blobmsg_add_string(&reply_buf, "failreason", failreason);
    if (ctx != nullptr && req != nullptr)
        ubus_send_reply(ctx, req, reply_buf.head);
    return result;
}

void format_install_time(char (&out)[20], uint32_t install_time)
{
    int64_t t = static_cast<int64_t>(install_time) + 28800;
    int64_t days = t / 86400;
    int64_t rem = t % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    // The remainders only tell the compiler what the calendar already guarantees.
    std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(year) % 10000u, static_cast<unsigned>(month) % 100u,
                  static_cast<unsigned>(day) % 100u, static_cast<unsigned>(rem / 3600) % 100u,
                  static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
}

int ostrel_run(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    struct blob_attr *tb[2];
    parse(apprun_policy, 2, tb, msg);
    int result = 0;
    struct app_info *app = find_app(ctx, req, tb[APPRUN_NAME], &result);
    if (app == nullptr)
        return result;
    const char *requested = blobmsg_get_string(tb[APPRUN_NAME]);

    app->halt = false;
    app->respawn_count = 0;
    app->debug = 0;
    if (tb[APPRUN_DEBUG] != nullptr)
        app->debug = blobmsg_get_u32(tb[APPRUN_DEBUG]);
    if (app->pid > 0)
        return reply_failure(ctx, req, -1, "%s already running", requested);

    char path[64];
    if (!app_exec_path(path, app->name) || !path_exists(path))
        return reply_failure(ctx, req, -1, "%s not found", path);

    // Taken before the app is queued, so that running out of memory leaves nothing started
    // and the request is still answered once, at once.
    auto *rr = static_cast<struct run_request *>(std::calloc(1, sizeof(struct run_request)));
    char *name_copy = strdup(app->name);
    if (rr == nullptr || name_copy == nullptr) {
        std::free(rr);
        std::free(name_copy);
        return reply_result(ctx, req, -1, "out of memory");
    }
    result = start_app(app);
    update_pkg_control(app->name, 0);
    if (ctx == nullptr || req == nullptr) {
        std::free(rr);
        std::free(name_copy);
        return result;
    }
    rr->app_name = name_copy;
    rr->bus_generation = bus_generation;
    ubus_defer_request(ctx, req, &rr->req);
    rr->timeout.cb = run_reply_cb;
    uloop_timeout_set(&rr->timeout, k_run_reply_delay_ms);
    return result;
}

int ostrel_stop(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    struct blob_attr *tb[1];
    parse(appname_policy, 1, tb, msg);
    int result = 0;
    struct app_info *app = find_app(ctx, req, tb[APPNAME_NAME], &result);
    if (app == nullptr)
        return result;
    const char *requested = blobmsg_get_string(tb[APPNAME_NAME]);

    // An app between two lives is stopped as well: one queued, one waiting for its restart,
    // and one whose package is being updated (it would start again once that is done).
    result = -1;
    if (app_is_live(app) || package_job_drop_restart(app->name)) {
        kill_app(app);
        app->halt = true;
        result = 0;
    }
    update_pkg_control(app->name, 1);
    if (result != 0)
        return reply_failure(ctx, req, result, "%s not running", requested);
    return reply_result(ctx, req, 0, nullptr);
}

int ostrel_list(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    (void)msg;
    blob_buf_init(&reply_buf, 0);
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    void *array = blobmsg_open_array(&reply_buf, "quarnd.ostrel");
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        void *table = blobmsg_open_table(&reply_buf, nullptr);
        blobmsg_add_string(&reply_buf, "name", app_public_name(app));
        blobmsg_add_string(&reply_buf, "version", app->version ? app->version : "");
        blobmsg_add_string(&reply_buf, "vendor", app->vendor ? app->vendor : "");
        char installed[20];
        format_install_time(installed, app->install_time);
        blobmsg_add_string(&reply_buf, "installtime", installed);
        blobmsg_add_string(&reply_buf, "status", app_status_text(app->status));
        blobmsg_add_u32(&reply_buf, "pid", static_cast<uint32_t>(app->pid));
        int64_t runtime = 0;
        if (app->pid > 0)
            runtime = static_cast<int64_t>(now.tv_sec) - app->start_time.tv_sec;
        blobmsg_add_u32(&reply_buf, "runtime", static_cast<uint32_t>(runtime));
        blobmsg_add_u8(&reply_buf, "halt", app->halt ? 1 : 0);
        blobmsg_add_u32(&reply_buf, "debug", app->debug);
        blobmsg_add_u32(&reply_buf, "respawn_count", app->respawn_count);
        blobmsg_close_table(&reply_buf, table);
    }
    blobmsg_close_array(&reply_buf, array);
    if (ctx != nullptr && req != nullptr)
        ubus_send_reply(ctx, req, reply_buf.head);
    return 0;
}

int ostrel_restore(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    return forward_call(ctx, req, "restore", msg);
}

int ostrel_reload(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    return forward_call(ctx, req, "reload", msg);
}

int ostrel_getstats(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    return forward_call(ctx, req, "getstats", msg);
}

int ostrel_postmsg(OSTREL_HANDLER_ARGS)
{
    (void)obj;
    (void)method;
    struct blob_attr *tb[2];
    parse(postmsg_policy, 2, tb, msg);
    if (tb[POSTMSG_NAME] == nullptr || tb[POSTMSG_MESSAGE] == nullptr)
        return reply_result(ctx, req, -1, "invalid argument");
    int result = 0;
    struct app_info *app = find_app(ctx, req, tb[POSTMSG_NAME], &result);
    if (app == nullptr)
        return result;
    const char *requested = blobmsg_get_string(tb[POSTMSG_NAME]);
    uint32_t id;
    int ret = lookup_app_object(ctx, req, app, requested, &id);
    if (ret != 0)
        return ret;

    char *json = blobmsg_format_json_with_cb(tb[POSTMSG_MESSAGE], true, nullptr, nullptr, -1);
    if (json == nullptr)
        return reply_result(ctx, req, -1, "out of memory");
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_json_from_string(&reply_buf, json);
    std::free(json);

    return forward_start(ctx, req, id, "postmsg", reply_buf.head, k_postmsg_timeout_ms, true,
                         requested);
}
