/*
 * runqueue.h - queue of tasks run from the event loop with a limit on how
 * many run at once; a task may be a child process.
 */
#ifndef GW_LIBUBOX_RUNQUEUE_H
#define GW_LIBUBOX_RUNQUEUE_H

#include <stdbool.h>
#include <sys/types.h>

#include "list.h"
#include "safe_list.h"
#include "uloop.h"

struct runqueue;
struct runqueue_task;
struct runqueue_task_type;

struct runqueue {
    struct safe_list tasks_active;
    struct safe_list tasks_inactive;
    struct uloop_timeout timeout;

    int running_tasks;
    int max_running_tasks;
    bool stopped;
    bool empty;

    /* called once the queue has drained */
    void (*empty_cb)(struct runqueue *q);
};

struct runqueue_task_type {
    const char *name;

    /* starts the task; it finishes later through runqueue_task_complete() */
    void (*run)(struct runqueue *q, struct runqueue_task *t);

    /* asks a running task to stop; it still completes through runqueue_task_complete() */
    void (*cancel)(struct runqueue *q, struct runqueue_task *t, int type);

    /* stops a running task at once; runqueue_task_kill() completes it afterwards */
    void (*kill)(struct runqueue *q, struct runqueue_task *t);
};

struct runqueue_task {
    struct safe_list list;
    const struct runqueue_task_type *type;
    struct runqueue *q;

    void (*complete)(struct runqueue *q, struct runqueue_task *t);

    struct uloop_timeout timeout;
    int run_timeout;
    int cancel_timeout;
    int cancel_type;

    bool queued;
    bool running;
    bool cancelled;
};

struct runqueue_process {
    struct runqueue_task task;
    struct uloop_process proc;
};

/* positional and complete, so that C++ accepts it without warnings */
#define RUNQUEUE_INIT(_name, _max_running)                                                         \
    {                                                                                              \
        SAFE_LIST_INIT(_name.tasks_active), SAFE_LIST_INIT(_name.tasks_inactive),                  \
            {{NULL, NULL}, false, NULL, {0, 0}}, 0, _max_running, false, false, NULL               \
    }

#define RUNQUEUE(_name, _max_running) struct runqueue _name = RUNQUEUE_INIT(_name, _max_running)

void runqueue_init(struct runqueue *q);
void runqueue_cancel(struct runqueue *q);
void runqueue_cancel_active(struct runqueue *q);
void runqueue_cancel_pending(struct runqueue *q);
void runqueue_kill(struct runqueue *q);

void runqueue_stop(struct runqueue *q);
void runqueue_resume(struct runqueue *q);

void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_task_complete(struct runqueue_task *t);

void runqueue_task_cancel(struct runqueue_task *t, int type);
void runqueue_task_kill(struct runqueue_task *t);

void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid);

/* helpers for task types that embed a struct runqueue_process */
void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int type);
void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t);

#endif
