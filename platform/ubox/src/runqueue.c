/*
 * runqueue.c - tasks started from the event loop, at most max_running_tasks
 * at a time (0: no limit). Nothing runs synchronously on add: a 1 ms timer
 * starts whatever the limit allows.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "libubox/runqueue.h"

/* Moves tasks from a waiting list to an active list and drops them when they complete. Adding,
   resuming and completing arm the queue's single timer, whose callback starts tasks until the
   limit is reached or nothing waits; the same timer later reports that the queue ran empty.
   Whether a task ends by itself, by cancel or by kill, it leaves through runqueue_task_complete(),
   which keeps running_tasks and the lists in step. A process task has a child watched by uloop,
   whose exit completes the task. */
static void runqueue_start_next(struct runqueue *q);

static struct runqueue_task *task_of(struct list_head *l)
{
    return container_of(l, struct runqueue_task, list.list);
}

static void __runqueue_empty_cb(struct uloop_timeout *timeout)
{
    struct runqueue *q = container_of(timeout, struct runqueue, timeout);

    q->empty_cb(q);
}

static bool may_start(struct runqueue *q)
{
    if (q->stopped || safe_list_empty(&q->tasks_inactive))
        return false;
    return !q->max_running_tasks || q->running_tasks < q->max_running_tasks;
}

static void __runqueue_start_next(struct uloop_timeout *timeout)
{
    struct runqueue *q = container_of(timeout, struct runqueue, timeout);
    struct runqueue_task *t;

    while (may_start(q)) {
        t = task_of(q->tasks_inactive.list.next);
        safe_list_del(&t->list);
        safe_list_add(&t->list, &q->tasks_active);
        /* Moved and counted before run(), because run() may complete the task at once and
           runqueue_task_complete() then takes the count back. t is not used after run(), since it
           may be gone by then. */
        t->running = true;
        q->running_tasks++;
        if (t->run_timeout)
            uloop_timeout_set(&t->timeout, t->run_timeout);
        t->type->run(q, t);
    }

    /* The empty flag lets the notice go out once each time the queue drains; adding a task clears
       it. */
    if (q->empty || !safe_list_empty(&q->tasks_active) || !safe_list_empty(&q->tasks_inactive))
        return;
    q->empty = true;
    if (q->empty_cb) {
        q->timeout.cb = __runqueue_empty_cb;
        uloop_timeout_set(&q->timeout, 1);
    }
}

static void runqueue_start_next(struct runqueue *q)
{
    /* Besides having nothing to start, an empty queue may have its empty_cb notice waiting on this
       timer, which must not be overwritten. */
    if (q->empty)
        return;
    q->timeout.cb = __runqueue_start_next;
    uloop_timeout_set(&q->timeout, 1);
}

/* ctx carries the cancel type as a number; NULL gives 0, which runqueue_process_cancel_cb() turns
   into SIGTERM. */
static int __runqueue_cancel(void *ctx, struct safe_list *list)
{
    struct runqueue_task *t = container_of(list, struct runqueue_task, list);

    runqueue_task_cancel(t, (int)(intptr_t)ctx);
    return 0;
}

void runqueue_cancel_active(struct runqueue *q)
{
    safe_list_for_each(&q->tasks_active, __runqueue_cancel, NULL);
}

void runqueue_cancel_pending(struct runqueue *q)
{
    safe_list_for_each(&q->tasks_inactive, __runqueue_cancel, NULL);
}

void runqueue_cancel(struct runqueue *q)
{
    runqueue_cancel_pending(q);
    runqueue_cancel_active(q);
}

void runqueue_kill(struct runqueue *q)
{
    while (!safe_list_empty(&q->tasks_active))
        runqueue_task_kill(task_of(q->tasks_active.list.next));
    runqueue_cancel_pending(q);
    /* Last, because the completions above can arm the timer again. */
    uloop_timeout_cancel(&q->timeout);
}

void runqueue_task_cancel(struct runqueue_task *t, int type)
{
    if (!t->queued)
        return;

    if (!t->running) {
        runqueue_task_complete(t);
        return;
    }

    /* Set before the callback, so the next expiry of the timer kills instead of cancelling again.
       With cancel_timeout 0, a run_timeout still pending stays armed and plays that part. */
    t->cancelled = true;
    if (t->cancel_timeout)
        uloop_timeout_set(&t->timeout, t->cancel_timeout);
    if (t->type && t->type->cancel)
        t->type->cancel(t->q, t, type);
}

/* run_timeout expired: ask the task to stop; cancel_timeout expired too: kill it */
static void __runqueue_task_timeout(struct uloop_timeout *timeout)
{
    struct runqueue_task *t = container_of(timeout, struct runqueue_task, timeout);

    if (t->cancelled)
        runqueue_task_kill(t);
    else
        runqueue_task_cancel(t, t->cancel_type);
}

static void __runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running,
                                bool first)
{
    struct safe_list *head;

    if (t->queued)
        return;

    if (!running && (!t->type || !t->type->run)) {
        fprintf(stderr, "BUG: inactive task added without run() callback\n");
        return;
    }

    /* A task added as running counts even above the limit: a third one with a limit of 2 holds
       back new starts until running_tasks falls to 1. Its run_timeout is not armed here. */
    if (running) {
        q->running_tasks++;
        head = &q->tasks_active;
    } else {
        head = &q->tasks_inactive;
    }

    t->timeout.cb = __runqueue_task_timeout;
    t->q = q;
    if (first)
        safe_list_add_first(&t->list, head);
    else
        safe_list_add(&t->list, head);
    t->cancelled = false;
    t->queued = true;
    t->running = running;
    q->empty = false;

    runqueue_start_next(q);
}

void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running)
{
    __runqueue_task_add(q, t, running, false);
}

void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running)
{
    __runqueue_task_add(q, t, running, true);
}

void runqueue_task_kill(struct runqueue_task *t)
{
    if (!t->queued)
        return;

    if (t->running && t->type && t->type->kill)
        t->type->kill(t->q, t);
    runqueue_task_complete(t);
}

void runqueue_stop(struct runqueue *q)
{
    q->stopped = true;
}

void runqueue_resume(struct runqueue *q)
{
    q->stopped = false;
    runqueue_start_next(q);
}

void runqueue_task_complete(struct runqueue_task *t)
{
    struct runqueue *q = t->q;

    if (!t->queued)
        return;

    if (t->running)
        q->running_tasks--;

    /* The state is cleared before complete(), so that callback can add the task again or free it;
       only q is used afterwards. */
    uloop_timeout_cancel(&t->timeout);
    safe_list_del(&t->list);
    t->queued = false;
    t->running = false;
    t->cancelled = false;
    if (t->complete)
        t->complete(q, t);
    runqueue_start_next(q);
}

static void __runqueue_proc_cb(struct uloop_process *p, int ret)
{
    struct runqueue_process *t = container_of(p, struct runqueue_process, proc);

    (void)ret;
    runqueue_task_complete(&t->task);
}

/*
 * Signals go only to a child still tracked: once it is reaped (or was never
 * started) its pid may belong to another process, and a pid of 0 or -1 would
 * reach a whole process group or every process.
 */
static void signal_child(struct runqueue_process *p, int sig)
{
    if (p->proc.pending && p->proc.pid > 0)
        kill(p->proc.pid, sig);
}

void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int type)
{
    struct runqueue_process *p = container_of(t, struct runqueue_process, task);

    (void)q;
    signal_child(p, type ? type : SIGTERM);
}

void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t)
{
    struct runqueue_process *p = container_of(t, struct runqueue_process, task);
    /* Read first, as the delete clears pending. Deleting before the signal keeps the child's exit
       from completing the task a second time; handle_processes() can still reap it without a
       watcher. */
    bool tracked = p->proc.pending;

    (void)q;
    uloop_process_delete(&p->proc);
    if (tracked && p->proc.pid > 0)
        kill(p->proc.pid, SIGKILL);
}

static const struct runqueue_task_type runqueue_proc_type = {
    .name = "process",
    .run = NULL,
    .cancel = runqueue_process_cancel_cb,
    .kill = runqueue_process_kill_cb,
};

void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid)
{
    if (p->proc.pending)
        return;

    p->proc.pid = pid;
    p->proc.cb = __runqueue_proc_cb;
    if (!p->task.type)
        p->task.type = &runqueue_proc_type;
    uloop_process_add(&p->proc);
    /* When called from the task's own run(), running is already set and only the child is watched;
       otherwise the task joins the active list here. */
    if (!p->task.running)
        runqueue_task_add(q, &p->task, true);
}

/* Sets up the lists only; the other fields are left as they are, so the caller starts from a
   zeroed queue. */
void runqueue_init(struct runqueue *q)
{
    INIT_SAFE_LIST(&q->tasks_active);
    INIT_SAFE_LIST(&q->tasks_inactive);
}
