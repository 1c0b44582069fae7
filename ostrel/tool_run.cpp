// Runs of the external tools under time and size limits, watched by the event loop or waited
// for at start-up. Every tool runs in its own process group, so that a run that is stopped
// takes the tool's own children (a package tool's tar, a shell's sleep) along.
#include "tool_run.h"

#include "clock.h"

#include "pkg_helpers.h"

#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const int k_reap_poll_ms = 10;

void kill_tool(const tool_run *r)
{
    if (r->pid <= 0 || r->exited)
        return;
    kill(-r->pid, SIGKILL);
    kill(r->pid, SIGKILL);
}

void close_output(tool_run *r)
{
    if (r->fd < 0)
        return;
    if (r->in_loop)
        uloop_fd_delete(&r->w.out);
    close(r->fd);
    r->fd = -1;
}

// Ends the run early: the first reason counts; the end itself comes with the tool's exit.
void stop(tool_run *r, tool_outcome why)
{
    if (r->outcome == TOOL_DONE)
        r->outcome = why;
    kill_tool(r);
    close_output(r);
}

// Takes one piece of output; false when the run was stopped.
bool absorb(tool_run *r, const char *buf, size_t n)
{
    r->total += n;
    r->last_data_ms = monotonic_ms();
    if (r->limit != 0 && r->total > r->limit) {
        stop(r, TOOL_OVER_LIMIT);
        return false;
    }
    if (r->sink < 0) {
        r->text.append(buf, n);
        return true;
    }
    if (write_all(r->sink, buf, n))
        return true;
    stop(r, TOOL_FAILED);
    return false;
}

// Reads what the pipe holds now. Returns false once the pipe is closed.
bool read_available(tool_run *r)
{
    char buf[16384];
    while (r->fd >= 0) {
        ssize_t n = read(r->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        if (n <= 0) {
            close_output(r);
            return false;
        }
        if (!absorb(r, buf, static_cast<size_t>(n)))
            return false;
    }
    return false;
}

// Milliseconds until the next limit falls due; INT_MAX when there is none. Stops the run
// when one is due.
int check_limits(tool_run *r)
{
    int64_t now = monotonic_ms();
    int64_t next = INT64_MAX;
    if (r->time_ms != 0) {
        int64_t left = r->started_ms + r->time_ms - now;
        if (left <= 0) {
            stop(r, TOOL_TIMEOUT);
            return INT_MAX;
        }
        next = left;
    }
    if (r->idle_ms != 0 && r->fd >= 0) {
        int64_t left = r->last_data_ms + r->idle_ms - now;
        if (left <= 0) {
            stop(r, TOOL_IDLE);
            return INT_MAX;
        }
        next = left < next ? left : next;
    }
    return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

void finish(tool_run *r)
{
    if (r->finished || !r->exited || r->fd >= 0)
        return;
    r->finished = true;
    if (r->in_loop)
        uloop_timeout_cancel(&r->w.timer);
    if (r->done != nullptr)
        r->done(r);
}

// ---- driven by the event loop

void arm_timer(tool_run *r)
{
    if (r->exited)
        return;
    int next = check_limits(r);
    if (next != INT_MAX)
        uloop_timeout_set(&r->w.timer, next);
}

void loop_output_cb(struct uloop_fd *u, unsigned int events)
{
    (void)events;
    tool_run *r = container_of(u, struct tool_watch, out)->run;
    read_available(r);
    finish(r);
}

void loop_exit_cb(struct uloop_process *p, int ret)
{
    tool_run *r = container_of(p, struct tool_watch, proc)->run;
    r->status = ret;
    r->exited = true;
    // Everything the tool wrote is in the pipe now; a child it left behind is not waited for.
    read_available(r);
    close_output(r);
    finish(r);
}

void loop_timer_cb(struct uloop_timeout *t)
{
    tool_run *r = container_of(t, struct tool_watch, timer)->run;
    arm_timer(r);
}

// ---- blocking wait

// Waits for the tool's end; a tool that outlives its time limit is killed.
void reap(tool_run *r)
{
    for (;;) {
        int status = 0;
        pid_t got = waitpid(r->pid, &status, WNOHANG);
        if (got == r->pid) {
            r->status = status;
            r->exited = true;
            return;
        }
        if (got < 0 && errno != EINTR) {
            r->exited = true;
            return;
        }
        if (check_limits(r) == INT_MAX && r->outcome != TOOL_DONE) {
            while (waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
            }
            r->status = status;
            r->exited = true;
            return;
        }
        poll(nullptr, 0, k_reap_poll_ms);
    }
}

void wait_blocking(tool_run *r)
{
    while (r->fd >= 0) {
        int next = check_limits(r);
        if (r->fd < 0)
            break;
        struct pollfd p = {r->fd, POLLIN, 0};
        int n = poll(&p, 1, next == INT_MAX ? -1 : next);
        if (n < 0 && errno != EINTR)
            stop(r, TOOL_FAILED);
        else if (n > 0)
            read_available(r);
    }
    reap(r);
    finish(r);
}

pid_t spawn(tool_run *r, const char *const argv[])
{
    tool_io io;
    if (r->err >= 0)
        io.err = r->err;
    if (!r->capture)
        return spawn_tool(argv, io);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    // Only the daemon's end: the tool writes as to any pipe.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    io.out = fds[1];
    if (r->err == TOOL_ERR_MERGE)
        io.err = fds[1];
    pid_t pid = spawn_tool(argv, io);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    r->fd = fds[0];
    return pid;
}

void reset(tool_run *r, bool in_loop)
{
    r->outcome = TOOL_DONE;
    r->status = -1;
    r->text.clear();
    r->total = 0;
    r->exited = false;
    r->finished = false;
    r->in_loop = in_loop;
    r->started_ms = monotonic_ms();
    r->last_data_ms = r->started_ms;
    r->w = tool_watch{};
    r->w.run = r;
}

} // namespace

void tool_run_start(tool_run *r, const char *const argv[], bool in_loop)
{
    reset(r, in_loop);
    r->pid = spawn(r, argv);
    if (r->pid < 0) {
        r->outcome = TOOL_FAILED;
        r->exited = true;
        finish(r);
        return;
    }
    if (r->started != nullptr)
        r->started(r->pid);
    if (!in_loop) {
        wait_blocking(r);
        return;
    }
    r->w.proc.pid = r->pid;
    r->w.proc.cb = loop_exit_cb;
    uloop_process_add(&r->w.proc);
    if (r->fd >= 0) {
        r->w.out.fd = r->fd;
        r->w.out.cb = loop_output_cb;
        uloop_fd_add(&r->w.out, ULOOP_READ);
    }
    r->w.timer.cb = loop_timer_cb;
    arm_timer(r);
}

void tool_run_abandon(tool_run *r)
{
    if (!tool_run_active(r))
        return;
    kill_tool(r);
    close_output(r);
    uloop_process_delete(&r->w.proc);
    uloop_timeout_cancel(&r->w.timer);
    r->finished = true;
}

bool tool_run_active(const tool_run *r)
{
    return r->pid > 0 && !r->finished;
}
