/*
 * uloop.c - the event loop: epoll for descriptors, a sorted list of
 * timeouts, and child processes reaped on SIGCHLD.
 *
 * Signal handlers only set flags and write a byte to a self-pipe, so a
 * signal that lands just before epoll_wait() still wakes the loop.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "libubox/uloop.h"

/* Serves timers, child exits and descriptors from one loop. uloop_init() must come first: it
   creates the epoll instance and the wake-up pipe, then installs the signal handlers, and
   uloop_done() undoes this. Each pass of uloop_run_timeout() fires due timers, reaps children if
   SIGCHLD was seen, then waits no longer than the next timer allows and serves one descriptor
   event. Events left over stay in the shared array for the next pass. The state is file-wide, so a
   program has one loop, though runs of it may nest. */
#define ULOOP_MAX_EVENTS 10

bool uloop_cancelled = false;
bool uloop_handle_sigchld = true;
uloop_fd_handler uloop_fd_set_cb = NULL;

static int poll_fd = -1;
static int waker_pipe[2] = {-1, -1};
static struct uloop_fd waker_fd;
static volatile sig_atomic_t do_sigchld;
static volatile sig_atomic_t uloop_status;
static int uloop_run_depth;

static LIST_HEAD(timeouts);
static LIST_HEAD(processes);

static struct epoll_event events[ULOOP_MAX_EVENTS];
/* The cur_nfds entries from events[cur_fd] on are fetched but not yet dispatched;
   uloop_fd_delete() relies on this range. */
static int cur_fd;
static int cur_nfds;

/* Callbacks in progress, so an edge-triggered fd firing again inside one is not lost. */
struct uloop_fd_stack {
    struct uloop_fd_stack *next;
    /* Set to NULL when the fd is deleted inside its own callback, which tells dispatch_fd() not to
       call it again. */
    struct uloop_fd *fd;
    unsigned int events;
};

static struct uloop_fd_stack *fd_stack;

struct saved_signal {
    int signum;
    bool installed;
    struct sigaction old;
};

static struct saved_signal sig_int = {.signum = SIGINT};
static struct saved_signal sig_term = {.signum = SIGTERM};
static struct saved_signal sig_chld = {.signum = SIGCHLD};
static bool sigpipe_ignored;

/* ---- signals ---- */

static void waker_kick(void)
{
    int saved = errno;

    /* a full pipe already holds a wake-up */
    if (waker_pipe[1] >= 0 && write(waker_pipe[1], "w", 1) < 0)
        errno = saved;
    errno = saved;
}

static void handle_stop_signal(int signo)
{
    uloop_status = signo;
    uloop_cancelled = true;
    waker_kick();
}

static void handle_sigchld(int signo)
{
    (void)signo;
    do_sigchld = 1;
    waker_kick();
}

static void install_handler(struct saved_signal *s, void (*handler)(int))
{
    struct sigaction cur;
    struct sigaction sa;

    /* A handler the program set itself is kept, and that signal then does not set the loop's
       flags. */
    if (sigaction(s->signum, NULL, &cur) < 0 || cur.sa_handler != SIG_DFL)
        return;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    if (sigaction(s->signum, &sa, NULL) < 0)
        return;
    s->old = cur;
    s->installed = true;
}

static void restore_handler(struct saved_signal *s, void (*handler)(int))
{
    struct sigaction cur;

    if (!s->installed)
        return;
    s->installed = false;
    if (sigaction(s->signum, NULL, &cur) < 0 || cur.sa_handler != handler)
        return;
    sigaction(s->signum, &s->old, NULL);
}

static void setup_signals(void)
{
    struct sigaction cur;

    install_handler(&sig_int, handle_stop_signal);
    install_handler(&sig_term, handle_stop_signal);
    if (uloop_handle_sigchld)
        install_handler(&sig_chld, handle_sigchld);

    if (sigaction(SIGPIPE, NULL, &cur) == 0 && cur.sa_handler == SIG_DFL) {
        cur.sa_handler = SIG_IGN;
        if (sigaction(SIGPIPE, &cur, NULL) == 0)
            sigpipe_ignored = true;
    }
}

static void restore_signals(void)
{
    struct sigaction cur;

    restore_handler(&sig_int, handle_stop_signal);
    restore_handler(&sig_term, handle_stop_signal);
    restore_handler(&sig_chld, handle_sigchld);

    if (sigpipe_ignored && sigaction(SIGPIPE, NULL, &cur) == 0 && cur.sa_handler == SIG_IGN) {
        cur.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &cur, NULL);
    }
    sigpipe_ignored = false;
}

/* ---- descriptors ---- */

static void waker_read(struct uloop_fd *u, unsigned int events)
{
    char buf[64];

    (void)events;
    while (read(u->fd, buf, sizeof(buf)) > 0)
        ;
}

static void close_waker(void)
{
    int i;

    for (i = 0; i < 2; i++) {
        if (waker_pipe[i] >= 0)
            close(waker_pipe[i]);
        waker_pipe[i] = -1;
    }
    /* Also clears registered, so the next uloop_init() adds the pipe to the new epoll instance
       instead of trying to modify it. */
    memset(&waker_fd, 0, sizeof(waker_fd));
}

int uloop_init(void)
{
    if (poll_fd >= 0)
        return 0;

    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0)
        return -1;

    if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        waker_pipe[0] = waker_pipe[1] = -1;
        close(poll_fd);
        poll_fd = -1;
        return -1;
    }
    waker_fd.fd = waker_pipe[0];
    waker_fd.cb = waker_read;
    if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
        close_waker();
        close(poll_fd);
        poll_fd = -1;
        return -1;
    }

    /* Last, since the handlers need the pipe and nothing after this can fail, so no error path has
       to take them back. */
    setup_signals();
    return 0;
}

static bool fd_stack_event(struct uloop_fd *fd, int events)
{
    struct uloop_fd_stack *cur;

    /* A level-triggered fd is reported again by epoll while it stays ready, so only edge-triggered
       ones need remembering. */
    if (!(fd->flags & ULOOP_EDGE_TRIGGER))
        return false;

    for (cur = fd_stack; cur; cur = cur->next) {
        if (cur->fd != fd)
            continue;
        if (events < 0)
            cur->fd = NULL;
        else
            cur->events |= (unsigned int)events | ULOOP_EVENT_BUFFERED;
        return true;
    }
    return false;
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
    struct epoll_event ev;
    int op;

    if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
        return uloop_fd_delete(sock);

    if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
        int fl = fcntl(sock->fd, F_GETFL, 0);

        if (fl >= 0)
            fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
    }

    memset(&ev, 0, sizeof(ev));
    if (flags & ULOOP_READ)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (flags & ULOOP_WRITE)
        ev.events |= EPOLLOUT;
    if (flags & ULOOP_EDGE_TRIGGER)
        ev.events |= EPOLLET;
    ev.data.ptr = sock;

    op = sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(poll_fd, op, sock->fd, &ev) < 0)
        return -1;

    /* Called while sock->flags still holds the old value, so the hook can compare it with the new
       flags. */
    if (uloop_fd_set_cb)
        uloop_fd_set_cb(sock, flags);
    sock->flags = (uint8_t)flags;
    sock->registered = true;
    sock->eof = false;
    sock->error = false;
    return 0;
}

int uloop_fd_delete(struct uloop_fd *sock)
{
    struct epoll_event ev;
    int i;

    /* Events already fetched for this fd must not reach it, as the owner may free sock right
       after; run_events() skips NULL entries. This is done even for an fd that is no longer
       registered. */
    for (i = 0; i < cur_nfds; i++) {
        if (events[cur_fd + i].data.ptr == sock)
            events[cur_fd + i].data.ptr = NULL;
    }

    if (!sock->registered)
        return 0;

    if (uloop_fd_set_cb)
        uloop_fd_set_cb(sock, 0);
    sock->registered = false;
    /* Before flags is cleared, because fd_stack_event() looks for ULOOP_EDGE_TRIGGER in it. */
    fd_stack_event(sock, -1);
    sock->flags = 0;
    memset(&ev, 0, sizeof(ev));
    return epoll_ctl(poll_fd, EPOLL_CTL_DEL, sock->fd, &ev);
}

static unsigned int translate_events(struct uloop_fd *u, uint32_t e)
{
    unsigned int ev = 0;

    if (e & EPOLLIN)
        ev |= ULOOP_READ;
    if (e & EPOLLOUT)
        ev |= ULOOP_WRITE;
    if (e & EPOLLRDHUP)
        u->eof = true;
    if (e & (EPOLLERR | EPOLLHUP)) {
        u->error = true;
        /* epoll reports these two conditions whether asked for or not, so an fd left registered
           could wake the loop over and over. The callback still runs for this event and can look
           at u->error, even when ev is 0. */
        if (!(u->flags & ULOOP_ERROR_CB))
            uloop_fd_delete(u);
    }
    return ev;
}

static void dispatch_fd(struct uloop_fd *u, unsigned int ev)
{
    struct uloop_fd_stack cur;

    /* already inside this fd's callback further up: it runs again when that returns */
    if (fd_stack_event(u, (int)ev))
        return;

    cur.next = fd_stack;
    cur.fd = u;
    fd_stack = &cur;
    /* Calls again while events for this fd arrived during the callback, for instance through a
       nested uloop_run_timeout(). Whether to repeat is read from cur and not from u, which the
       callback may have freed. */
    do {
        cur.events = 0;
        u->cb(u, ev);
        ev = cur.events & ULOOP_EVENT_MASK;
    } while (cur.fd && ev);
    fd_stack = cur.next;
}

/* Waits up to @timeout ms (-1: no limit) unless events are left over; runs one callback. */
static void run_events(int timeout)
{
    if (!cur_nfds) {
        int n;

        cur_fd = 0;
        n = epoll_wait(poll_fd, events, ULOOP_MAX_EVENTS, timeout);
        if (n <= 0)
            return;
        cur_nfds = n;
    }

    while (cur_nfds > 0) {
        struct epoll_event *e = &events[cur_fd++];
        struct uloop_fd *u = e->data.ptr;
        unsigned int ev;

        cur_nfds--;
        if (!u)
            continue;
        ev = translate_events(u, e->events);
        if (u->cb)
            dispatch_fd(u, ev);
        /* One event per call, so timers and exited children get their turn between two
           descriptors. */
        return;
    }
}

/* ---- timeouts ---- */

static void now_tv(struct timeval *tv)
{
    struct timespec ts;

    /* Monotonic, so setting the wall clock does not shift timers. A time filled in by hand for
       uloop_timeout_add() must use this clock too. */
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

/* t1 - t2 in milliseconds */
static int64_t tv_diff(const struct timeval *t1, const struct timeval *t2)
{
    /* The microsecond part truncates toward zero, so a result can be off by less than 1 ms:
       5.000200 minus 4.999900 gives 1000 - 999 = 1 for a real 0.3 ms. */
    return ((int64_t)t1->tv_sec - (int64_t)t2->tv_sec) * 1000 +
           ((int64_t)t1->tv_usec - (int64_t)t2->tv_usec) / 1000;
}

int uloop_timeout_add(struct uloop_timeout *timeout)
{
    struct uloop_timeout *tmp;
    struct list_head *h = &timeouts;

    if (timeout->pending)
        return -1;

    /* Keeps the list sorted by time, which lets the other functions look at the first entry alone.
       Timers whose difference comes out as 0 keep the order they were added in. */
    list_for_each_entry(tmp, &timeouts, list)
    {
        if (tv_diff(&tmp->time, &timeout->time) > 0) {
            h = &tmp->list;
            break;
        }
    }
    list_add_tail(&timeout->list, h);
    timeout->pending = true;
    return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
    struct timeval *time = &timeout->time;
    int64_t usec;

    if (timeout->pending)
        uloop_timeout_cancel(timeout);

    now_tv(time);
    /* At 10.7 s with msecs 1500, usec is 1200000 and the seconds 11, which carries to 12.2 s. At
       10.1 s with msecs -300, usec is -200000 and a second is borrowed, giving 9.8 s. */
    usec = (int64_t)time->tv_usec + (int64_t)(msecs % 1000) * 1000;
    time->tv_sec += msecs / 1000;
    if (usec < 0) {
        usec += 1000000;
        time->tv_sec--;
    } else if (usec >= 1000000) {
        usec -= 1000000;
        time->tv_sec++;
    }
    time->tv_usec = (suseconds_t)usec;
    return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
    if (!timeout->pending)
        return -1;
    list_del(&timeout->list);
    timeout->pending = false;
    return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
    struct timeval now;

    if (!timeout->pending)
        return -1;
    now_tv(&now);
    return tv_diff(&timeout->time, &now);
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
    int64_t left = uloop_timeout_remaining64(timeout);

    if (left > INT_MAX)
        return INT_MAX;
    if (left < INT_MIN)
        return INT_MIN;
    return (int)left;
}

int uloop_get_next_timeout(void)
{
    struct uloop_timeout *t;
    struct timeval now;
    int64_t diff;

    if (list_empty(&timeouts))
        return -1;
    now_tv(&now);
    t = list_first_entry(&timeouts, struct uloop_timeout, list);
    diff = tv_diff(&t->time, &now);
    if (diff < 0)
        return 0;
    if (diff > INT_MAX)
        return INT_MAX;
    return (int)diff;
}

static void process_timeouts(void)
{
    struct uloop_timeout *t;
    struct timeval now;

    /* Read once, so a callback that sets its timer 1 ms or more ahead waits for a later pass and
       cannot hold the loop here. */
    now_tv(&now);
    while (!list_empty(&timeouts)) {
        t = list_first_entry(&timeouts, struct uloop_timeout, list);
        if (tv_diff(&t->time, &now) > 0)
            break;
        uloop_timeout_cancel(t);
        if (t->cb)
            t->cb(t);
    }
}

/* ---- processes ---- */

int uloop_process_add(struct uloop_process *p)
{
    struct uloop_process *tmp;
    struct list_head *h = &processes;

    if (p->pending)
        return -1;

    /* Sorted by pid, so find_process() can stop early. Several watchers may share a pid and each
       is called. Add a child before control returns to the loop, or its exit may be reaped with
       nobody told. */
    list_for_each_entry(tmp, &processes, list)
    {
        if (tmp->pid > p->pid) {
            h = &tmp->list;
            break;
        }
    }
    list_add_tail(&p->list, h);
    p->pending = true;
    return 0;
}

int uloop_process_delete(struct uloop_process *p)
{
    if (!p->pending)
        return -1;
    list_del(&p->list);
    p->pending = false;
    return 0;
}

static struct uloop_process *find_process(pid_t pid)
{
    struct uloop_process *p;

    list_for_each_entry(p, &processes, list)
    {
        if (p->pid == pid)
            return p;
        if (p->pid > pid)
            break;
    }
    return NULL;
}

static void handle_processes(void)
{
    struct uloop_process *p;
    pid_t pid;
    int ret;

    /* Cleared before reaping, so a child that exits while the loop below runs sets it again. */
    do_sigchld = 0;
    for (;;) {
        /* One SIGCHLD can stand for several exits, hence the loop until nothing is left. It takes
           any child, watched or not, and the status of an unwatched one is dropped. */
        pid = waitpid(-1, &ret, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return;

        /* a callback may add or drop watchers, so search afresh each time */
        while ((p = find_process(pid)) != NULL) {
            uloop_process_delete(p);
            if (p->cb)
                p->cb(p, ret);
        }
    }
}

/* ---- the loop ---- */

bool uloop_cancelling(void)
{
    /* uloop_cancelled can stay set after a run has ended, so the depth limits the answer to the
       time inside one. */
    return uloop_run_depth > 0 && uloop_cancelled;
}

int uloop_run_timeout(int timeout)
{
    int next_time;

    uloop_run_depth++;
    uloop_status = 0;
    uloop_cancelled = false;
    do {
        process_timeouts();
        if (do_sigchld)
            handle_processes();
        if (uloop_cancelled)
            break;

        next_time = uloop_get_next_timeout();
        /* With timeout 100, a next timer in 250 ms or none at all gives 100, and one in 40 ms
           gives 40. A timeout of 0 or more makes a single pass, so a timer that falls due during
           the wait fires on the next call. */
        if (timeout >= 0 && (next_time < 0 || timeout < next_time))
            next_time = timeout;
        run_events(next_time);
    } while (!uloop_cancelled && timeout < 0);
    uloop_run_depth--;
    return uloop_status;
}

void uloop_done(void)
{
    struct uloop_timeout *t;
    struct uloop_process *p;

    /* First, so that no handler of the loop writes to the pipe once it is closed. */
    restore_signals();

    if (poll_fd >= 0) {
        close(poll_fd);
        poll_fd = -1;
    }
    close_waker();
    cur_nfds = 0;
    cur_fd = 0;

    while (!list_empty(&timeouts)) {
        t = list_first_entry(&timeouts, struct uloop_timeout, list);
        uloop_timeout_cancel(t);
    }
    while (!list_empty(&processes)) {
        p = list_first_entry(&processes, struct uloop_process, list);
        uloop_process_delete(p);
    }
}
