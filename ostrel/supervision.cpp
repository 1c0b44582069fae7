// App processes: starting them through the run queue, and deciding what follows their end.
#include "contain.h"
#include "ostrel.h"
#include "holders.h"
#include "log.h"
#include "paths.h"
#include "pkg_helpers.h"
#include "proc_ident.h"
#include "supervision.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

int (*app_spawn)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                 const posix_spawnattr_t *, char *const[], char *const[]) = posix_spawn;

namespace
{

void app_kill_cb(struct runqueue *q, struct runqueue_task *t);

const struct runqueue_task_type app_task_type = {
    nullptr,
    q_app_run,
    runqueue_process_cancel_cb,
    app_kill_cb,
};

const int k_cancel_timeout_ms = 3000;

struct app_info *app_of_task(struct runqueue_task *t)
{
    return container_of(t, struct app_info, proc.task);
}

// Starts the app's process. Returns 0 with *pid set, or an error number: the spawn call's
// own, or the exec failure that it reports for the child.
int spawn_app(pid_t *pid, const char *path, const char *name, char *env, uint32_t debug)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return ENOMEM;
    int err = 0;
    if (debug == 0) {
        err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        if (err == 0)
            err = posix_spawn_file_actions_adddup2(&actions, 0, 1);
        if (err == 0)
            err = posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    // A process group of its own, led by the app: what the app starts ends with it.
    posix_spawnattr_t attr;
    if (err == 0)
        err = posix_spawnattr_init(&attr);
    if (err == 0) {
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        if (err == 0)
            err = posix_spawnattr_setpgroup(&attr, 0);
        char *argv[2] = {const_cast<char *>(name), nullptr};
        char *envp[2] = {env, nullptr};
        if (err == 0)
            err = app_spawn(pid, path, &actions, &attr, argv, envp);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

// Kills the app's whole process group, then the app itself as the run queue does. The group
// is signalled only while the app, its leader, is still watched: its id cannot have been
// given to another process then.
void app_kill_cb(struct runqueue *q, struct runqueue_task *t)
{
    struct app_info *app = app_of_task(t);
    if (app->proc.proc.pending && app->proc.proc.pid > 0)
        kill_app_group(app->name, app->proc.proc.pid);
    runqueue_process_kill_cb(q, t);
}

// The record of a running app's process group, kept outside the daemon so that a daemon
// started after this one was killed can end what the app left running.
std::string group_file(const char *name)
{
    return ostrel::root_path(OSTREL_APP_GROUPS_DIR) + "/" + name;
}

void record_group(const struct app_info *app, pid_t pid)
{
    std::string path = group_file(app->name);
    std::string text = group_record(pid) + "\n";
    fd_holder fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.valid())
        write_all(fd.get(), text.data(), text.size());
}

bool read_record(const std::string &path, std::string *text)
{
    fd_holder fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[256];
    ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf) : -1;
    if (n <= 0)
        return false;
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

bool is_resource_error(int err)
{
    return err == EAGAIN || err == ENOMEM;
}

} // namespace

uint32_t app_run_seconds(const struct timespec &start, const struct timespec &now)
{
    int64_t secs = static_cast<int64_t>(now.tv_sec) - start.tv_sec;
    if (now.tv_nsec < start.tv_nsec)
        --secs;
    return secs < 0 ? 0 : static_cast<uint32_t>(secs);
}

app_exit_action app_exit_decision(bool halt, uint32_t run_seconds, int threshold, int retry,
                                  uint32_t *respawn_count)
{
    if (halt)
        return APP_EXIT_HALTED;
    if (threshold > 0 && run_seconds < static_cast<uint32_t>(threshold))
        ++*respawn_count;
    else
        *respawn_count = 0;
    if (retry != 0 && *respawn_count > static_cast<uint32_t>(retry))
        return APP_EXIT_GIVE_UP;
    return APP_EXIT_RESTART;
}

char *app_env_entry(const char *name, const char *inherited)
{
    std::string apps = ostrel::root_path(OSTREL_APPS_DIR);
    char *entry = nullptr;
    int n;
    if (inherited != nullptr)
        n = asprintf(&entry, "LD_LIBRARY_PATH=%s:%s/%s/files:/lib:/usr/lib", inherited,
                     apps.c_str(), name);
    else
        n = asprintf(&entry, "LD_LIBRARY_PATH=%s/%s/files:/lib:/usr/lib", apps.c_str(), name);
    return n < 0 ? nullptr : entry;
}

int start_app(struct app_info *app)
{
    if (app == nullptr)
        return -1;
    app->proc.task.type = &app_task_type;
    app->proc.task.complete = app_complete_cb;
    app->proc.task.cancel_timeout = k_cancel_timeout_ms;
    app->proc.task.run_timeout = 0;
    app->status = APP_RUNNING;
    runqueue_task_add(&app_queue, &app->proc.task, false);
    return 0;
}

void q_app_run(struct runqueue *q, struct runqueue_task *t)
{
    struct app_info *app = app_of_task(t);
    clock_gettime(CLOCK_MONOTONIC_RAW, &app->start_time);

    char gw_path[64];
    std::string path;
    if (app_exec_path(gw_path, app->name))
        path = ostrel::root_path(gw_path);
    char *env = app_env_entry(app->name, getenv("LD_LIBRARY_PATH"));
    if (env != nullptr)
        OLOG(7, "app %s, env %s\n", app->name, env);

    // A spawn call rather than fork: the daemon is held only until the exec, and no code of
    // the daemon runs in the child. The record above stands for the one the child would write.
    pid_t pid = -1;
    int err = ENAMETOOLONG;
    if (!path.empty() && contain_is_trusted(app->name))
        err = spawn_app(&pid, path.c_str(), app->name, env, app->debug);
    else if (!path.empty())
        err = contain_spawn(&pid, path.c_str(), app->name, env, app->debug);
    std::free(env);
    if (err != 0) {
        // No process: nothing would ever complete the task, and the app could be neither
        // restarted nor run again. It counts as a start that ended at once, like an
        // executable that cannot be run.
        if (is_resource_error(err))
            OLOG(3, "cannot start %s: %s\n", app->name, strerror(err));
        runqueue_task_complete(t);
        return;
    }
    app->pid = pid;
    record_group(app, pid);
    runqueue_process_add(q, &app->proc, pid);
}

void app_complete_cb(struct runqueue *q, struct runqueue_task *t)
{
    (void)q;
    struct app_info *app = app_of_task(t);
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    uint32_t run_seconds = app_run_seconds(app->start_time, now);

    // What the app started ends with it, however it ended: otherwise an app that crashes and
    // leaves its helpers behind piles up one set of them per restart. The app has just been
    // reaped; its id is not given to another process while its group has members, and an
    // empty group only answers ESRCH.
    if (app->pid > 1) {
        kill_app_group(app->name, app->pid);
        unlink(group_file(app->name).c_str());
    }
    app->status = APP_STOPPED;
    app->pid = -1;
    _log(7, "%s exit after %lus, threshold %d, count %d, retry %d\n", app->name,
         static_cast<unsigned long>(run_seconds), app->threshold,
         static_cast<int>(app->respawn_count), app->retry);

    // The daemon's own kill is no crash.
    if (app->ended_by_daemon)
        return;
    switch (app_exit_decision(app->halt, run_seconds, app->threshold, app->retry,
                              &app->respawn_count)) {
    case APP_EXIT_HALTED:
        return;
    case APP_EXIT_GIVE_UP:
        _log(4, "%s is in a crash loop %d crashes, %ld seconds since last crash\n", app->name,
             static_cast<int>(app->respawn_count), static_cast<long>(run_seconds));
        return;
    case APP_EXIT_RESTART:
        uloop_timeout_set(&app->respawn_timer, app->respawn_delay * 1000);
        return;
    }
}

void app_respawn_cb(struct uloop_timeout *timer)
{
    struct app_info *app = container_of(timer, struct app_info, respawn_timer);
    if (app->halt)
        return;
    start_app(app);
}

bool app_is_live(const struct app_info *app)
{
    return app->pid > 0 || app->proc.task.queued || app->respawn_timer.pending;
}

void kill_app(struct app_info *app)
{
    uloop_timeout_cancel(&app->respawn_timer);
    if (!app->proc.task.queued)
        return;
    app->ended_by_daemon = true;
    runqueue_task_kill(&app->proc.task);
    app->ended_by_daemon = false;
}

void kill_app_group(const char *name, pid_t pgid)
{
    // A contained app's control groups hold whatever it started, in whatever session or
    // process group; a trusted app's helpers are found through its process group.
    cgroup_kill(name);
    if (pgid > 1)
        kill(-pgid, SIGKILL);
}

void kill_recorded_app_groups()
{
    std::string dir = ostrel::root_path(OSTREL_APP_GROUPS_DIR);
    mkdir(ostrel::root_path("/var/run").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    dir_holder d(opendir(dir.c_str()));
    if (!d.valid())
        return;
    while (struct dirent *ent = readdir(d.get())) {
        if (!is_plain_name(ent->d_name))
            continue;
        std::string path = dir + "/" + ent->d_name;
        std::string record;
        pid_t pgid = read_record(path, &record) ? group_of_record(record) : 0;
        if (pgid > 0) {
            kill_app_group(ent->d_name, pgid);
            wait_group_gone(pgid);
        }
        unlink(path.c_str());
    }
}
