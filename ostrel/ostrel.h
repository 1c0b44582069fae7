#pragma once
// Records, globals and entry points that the app daemon's concerns share on the bus.
// Each concern keeps its own helpers in its own header; what another concern calls is here,
// and what needs no bus is in the concern's own header (log.h, paths.h, pkg_helpers.h, ...).

#include <cstdint>
#include <ctime>

extern "C" {
#include <libubus.h>
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/runqueue.h>
#include <libubox/uloop.h>
}

// Whether an app's process is up, as "list" shows it: "stopped" or "running".
enum app_status { APP_STOPPED, APP_RUNNING };
const char *app_status_text(app_status status);

// One registry record per installed app.
struct app_info {
    struct list_head list;
    char *name;
    char *version;
    char *vendor; // may be null
    app_status status;
    uint32_t install_time;
    int enable;
    int32_t pid; // 0 never started, -1 not running, > 0 running
    bool halt;
    uint32_t debug;
    uint32_t respawn_count;
    int respawn_delay; // seconds
    int threshold;     // seconds
    int retry;         // 0: no limit
    struct runqueue_process proc;
    struct uloop_timeout respawn_timer;
    struct timespec start_time; // CLOCK_MONOTONIC_RAW
    bool ended_by_daemon;       // the end under way is the daemon's own kill, no crash
};

// ---- globals.cpp (set up by main.cpp)
extern struct ubus_context *ubus_ctx;
extern struct runqueue app_queue;
extern struct blob_buf reply_buf;
// Counts the bus connections made since start-up; a deferred request of an earlier
// connection is never answered on a later one.
extern unsigned int bus_generation;

// ---- registry.cpp
extern struct list_head app_list;
extern char *device_arch;
void create_app_list();
struct app_info *get_app_by_name(const char *name);
void update_pkg_control(const char *name, unsigned int disable);
void _free_app_info(struct app_info *app);
// A new zeroed record with the supervision defaults (set_supervision_defaults); null when
// memory runs out. It joins app_list when its owner inserts it.
struct app_info *new_app_info();
// The restart settings of every record: 5 s from an exit to the restart, a run under 5 s
// counts as a crash, more than 5 crashes in a row give up; restarts through app_respawn_cb.
void set_supervision_defaults(struct app_info *app);
// The record whose name is exactly `name` (no alias, unlike get_app_by_name), or null.
struct app_info *find_app_exact(const char *name);
// The package "nwardclt" is the app that bus clients address as "nWardAP": the name that
// "list" shows for a record, and whether a name is one of the two, which are never uninstalled.
const char *app_public_name(const struct app_info *app);
bool is_protected_app(const char *name);
// Takes a record out of the registry for good: its task (queued or running) is killed, its
// restart timer cancelled, then it is unlinked and freed. The only way a record leaves.
void release_app(struct app_info *app);
// Releases every record of app_list.
void release_all_apps();

// ---- supervision.cpp
int start_app(struct app_info *app);
void q_app_run(struct runqueue *q, struct runqueue_task *t);
void app_complete_cb(struct runqueue *q, struct runqueue_task *t);
void app_respawn_cb(struct uloop_timeout *timer);
// Whether the app is alive or between two lives: running, queued, or waiting for its restart.
bool app_is_live(const struct app_info *app);
// Ends the app on the daemon's own account (stop, update, uninstall, shutdown): its process and
// what it started are killed, its restart timer cancelled. Such an end is no crash: it is not
// counted and plans no restart.
void kill_app(struct app_info *app);
// Kills everything that is left of the app `name` whose processes were led by `pgid`: what its
// control groups hold (when it runs contained: whatever it started, in any session or process
// group) and its process group.
void kill_app_group(const char *name, pid_t pgid);
// At start-up, before anything is installed or started: ends what the apps of an earlier daemon
// left running, by the process groups recorded when they started.
void kill_recorded_app_groups();

// ---- bus_methods.cpp: handlers of "run", "stop", "list", "restore", "reload", "postmsg",
// "getstats" and the four argument policies; install.cpp: handlers of "install" and "uninstall"
extern const struct blobmsg_policy install_policy[1];
extern const struct blobmsg_policy appname_policy[1];
extern const struct blobmsg_policy apprun_policy[2];
extern const struct blobmsg_policy postmsg_policy[2];
// The reply of a method: "result" and, when it is not 0, "failreason", built in reply_buf and
// sent when both the bus context and the request are given. Returns `result`.
int reply_result(struct ubus_context *ctx, struct ubus_request_data *req, int result,
                 const char *failreason);
#define OSTREL_HANDLER_ARGS                                                                        \
    struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,              \
        const char *method, struct blob_attr *msg
int ostrel_run(OSTREL_HANDLER_ARGS);
int ostrel_stop(OSTREL_HANDLER_ARGS);
int ostrel_list(OSTREL_HANDLER_ARGS);
int ostrel_restore(OSTREL_HANDLER_ARGS);
int ostrel_reload(OSTREL_HANDLER_ARGS);
int ostrel_postmsg(OSTREL_HANDLER_ARGS);
int ostrel_getstats(OSTREL_HANDLER_ARGS);
int install(OSTREL_HANDLER_ARGS);
int uninstall(OSTREL_HANDLER_ARGS);
