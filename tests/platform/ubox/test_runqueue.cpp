// The runqueue: concurrency limit, completion, cancel and kill order, child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/runqueue.h>
}

namespace
{

// Shared by the tests through the recorders below, so SetUp clears it. Comparing whole vectors
// checks the order of the callbacks together with the state each one saw.
std::vector<std::string> g_log;

// The queue links the embedded t, and callbacks find the Task around it with container_of, so a
// Task must stay at its address while queued.
struct Task {
    runqueue_task t = {};
    std::string name;
};

std::string name_of(runqueue_task *t)
{
    return container_of(t, Task, t)->name;
}

std::string state(runqueue_task *t)
{
    return " queued=" + std::to_string(t->queued) + " running=" + std::to_string(t->running);
}

void run_rec(runqueue *q, runqueue_task *t)
{
    g_log.push_back("run " + name_of(t) + " (running_tasks=" + std::to_string(q->running_tasks) +
                    ")");
}

void cancel_rec(runqueue *, runqueue_task *t, int type)
{
    g_log.push_back("cancel " + name_of(t) + " type=" + std::to_string(type));
}

void kill_rec(runqueue *, runqueue_task *t)
{
    g_log.push_back("kill " + name_of(t) + state(t));
}

void complete_rec(runqueue *q, runqueue_task *t)
{
    g_log.push_back("complete " + name_of(t) + state(t) +
                    " (running_tasks=" + std::to_string(q->running_tasks) + ")");
}

// These operations only write to the log and end nothing themselves. A started task keeps its slot
// until the test completes or kills it, or a timeout does.
const runqueue_task_type rec_type = {"rec", run_rec, cancel_rec, kill_rec};

// Declared after a test's tasks, so the queue lets go of them before they go out of scope.
struct Drain {
    runqueue *q;
    // Killing the queue runs completion callbacks, which still read the tasks' names. A test's
    // locals are destroyed before TearDown, so the loop still exists at this point.
    ~Drain() { runqueue_kill(q); }
};

struct Queue : ::testing::Test {
    runqueue q = {};
    void SetUp() override
    {
        g_log.clear();
        ASSERT_EQ(uloop_init(), 0);
        runqueue_init(&q);
    }
    void TearDown() override { uloop_done(); }
    void make(Task &t, const char *name)
    {
        t.name = name;
        t.t.type = &rec_type;
        t.t.complete = complete_rec;
    }
    // Runs the loop until @n log lines exist or a deadline passes.
    void run_until(size_t n, int deadline_ms = 5000)
    {
        // Counts passes, not clock time: the default allows 1000 passes of up to 5 ms. Running out
        // is not reported here; the caller's check of the log has to fail.
        for (int waited = 0; g_log.size() < n && waited < deadline_ms; waited += 5)
            uloop_run_timeout(5);
    }
};

TEST_F(Queue, RunsFromTheLoopWithinTheLimit)
{
    // A lambda used as a C function pointer cannot capture, so the counter is static and is reset
    // for each run of the test.
    static int empty_calls;
    empty_calls = 0;
    q.max_running_tasks = 2;
    q.empty_cb = [](runqueue *) {
        g_log.push_back("empty");
        empty_calls++;
    };
    Task t1, t2, t3;
    Drain drain{&q};
    make(t1, "t1");
    make(t2, "t2");
    make(t3, "t3");
    runqueue_task_add(&q, &t1.t, false);
    runqueue_task_add(&q, &t2.t, false);
    runqueue_task_add(&q, &t3.t, false);
    EXPECT_EQ(q.running_tasks, 0);
    EXPECT_TRUE(g_log.empty());

    run_until(2);
    uloop_run_timeout(10);
    ASSERT_EQ(g_log,
              (std::vector<std::string>{"run t1 (running_tasks=1)", "run t2 (running_tasks=2)"}));
    EXPECT_FALSE(t3.t.running);

    // Completion is synchronous: the callback finds the flags cleared and the count already down
    // from 2 to 1. The freed slot goes to t3 on a later loop pass, which brings the count back to
    // 2.
    runqueue_task_complete(&t1.t);
    EXPECT_EQ(g_log.back(), "complete t1 queued=0 running=0 (running_tasks=1)");
    run_until(4);
    EXPECT_EQ(g_log.back(), "run t3 (running_tasks=2)");

    runqueue_task_complete(&t2.t);
    runqueue_task_complete(&t3.t);
    EXPECT_EQ(empty_calls, 0);
    // Seven lines are three runs, three completions and "empty". The last comes from the loop, not
    // from inside the final completion, hence the zero count just above.
    run_until(7);
    EXPECT_EQ(g_log.back(), "empty");
    EXPECT_TRUE(q.empty);
    EXPECT_EQ(q.running_tasks, 0);
}

TEST_F(Queue, KillRunsTheKillOperationThenTheCompletion)
{
    Task t1, t2;
    Drain drain{&q};
    make(t1, "t1");
    make(t2, "t2");
    runqueue_task_add(&q, &t1.t, false);
    runqueue_task_add(&q, &t2.t, false);
    run_until(2);
    g_log.clear();

    // The kill operation still sees the task queued and running; only then is it taken out and
    // completed. The count drops from 2 to 1 because t2 goes on.
    runqueue_task_kill(&t1.t);
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "kill t1 queued=1 running=1",
                         "complete t1 queued=0 running=0 (running_tasks=1)",
                     }));
    runqueue_task_kill(&t1.t);
    EXPECT_EQ(g_log.size(), 2u);
}

TEST_F(Queue, TaskIsNotAddedTwice)
{
    Task t;
    Task bare;
    Drain drain{&q};
    make(t, "t");
    // Adding as running counts the task at once without calling run(). The next two adds are
    // ignored because it is already queued, whatever their last argument, so one completion
    // empties both lists.
    runqueue_task_add(&q, &t.t, true);
    runqueue_task_add(&q, &t.t, true);
    runqueue_task_add(&q, &t.t, false);
    EXPECT_EQ(q.running_tasks, 1);
    runqueue_task_complete(&t.t);
    EXPECT_EQ(q.running_tasks, 0);
    EXPECT_TRUE(safe_list_empty(&q.tasks_active));
    EXPECT_TRUE(safe_list_empty(&q.tasks_inactive));

    // a task without run() can only be added as running
    runqueue_task_type no_run = {"none", nullptr, nullptr, nullptr};
    bare.t.type = &no_run;
    runqueue_task_add(&q, &bare.t, false);
    EXPECT_FALSE(bare.t.queued);
}

TEST_F(Queue, CompletionMayAddTheTaskAgain)
{
    static Task *again;
    static int runs;
    runs = 0;
    Task t;
    Drain drain{&q};
    make(t, "t");
    again = &t;
    static const runqueue_task_type type = {"again",
                                            [](runqueue *q, runqueue_task *t) {
                                                // Runs 1 and 2 complete from inside run() and are
                                                // added again; run 3 does not complete, so the task
                                                // is left running.
                                                if (++runs < 3)
                                                    runqueue_task_complete(t);
                                                (void)q;
                                            },
                                            nullptr, nullptr};
    t.t.type = &type;
    t.t.complete = [](runqueue *q, runqueue_task *t) {
        // The task must be unlinked before its completion callback, or the add below would be
        // ignored as a duplicate.
        EXPECT_FALSE(t->queued);
        runqueue_task_add(q, &again->t, false);
    };
    runqueue_task_add(&q, &t.t, false);
    for (int i = 0; i < 1000 && runs < 3; i++)
        uloop_run_timeout(5);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(t.t.running);
}

TEST_F(Queue, CancelOfAPendingTaskCompletesItWithoutCallbacks)
{
    Task t;
    Drain drain{&q};
    make(t, "t");
    // Stopped before the add, the queue keeps the task pending through the loop pass. As it never
    // ran, the cancel operation is skipped: type 9 must not show up in the log.
    runqueue_stop(&q);
    runqueue_task_add(&q, &t.t, false);
    uloop_run_timeout(10);
    EXPECT_TRUE(g_log.empty());
    runqueue_task_cancel(&t.t, 9);
    EXPECT_EQ(g_log, (std::vector<std::string>{"complete t queued=0 running=0 (running_tasks=0)"}));
    runqueue_resume(&q);
}

TEST_F(Queue, TimeoutsEscalateFromCancelToKill)
{
    Task t;
    Drain drain{&q};
    make(t, "t");
    // After 5 ms of running, the queue cancels with type 7. cancel_rec does not end the task, so
    // the cancel timeout expires 5 ms later and the kill follows, which completes it.
    t.t.run_timeout = 5;
    t.t.cancel_timeout = 5;
    t.t.cancel_type = 7;
    runqueue_task_add(&q, &t.t, false);
    run_until(4);
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "run t (running_tasks=1)",
                         "cancel t type=7",
                         "kill t queued=1 running=1",
                         "complete t queued=0 running=0 (running_tasks=0)",
                     }));
}

TEST_F(Queue, KillQueueKillsActiveAndCancelsPending)
{
    static int empty_calls;
    empty_calls = 0;
    // With one slot, a runs and b waits. b gets only its completion, and the slot a frees must not
    // start it.
    q.max_running_tasks = 1;
    q.empty_cb = [](runqueue *) { empty_calls++; };
    Task a, b;
    Drain drain{&q};
    make(a, "a");
    make(b, "b");
    runqueue_task_add(&q, &a.t, false);
    runqueue_task_add(&q, &b.t, false);
    run_until(1);
    runqueue_kill(&q);
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "run a (running_tasks=1)",
                         "kill a queued=1 running=1",
                         "complete a queued=0 running=0 (running_tasks=0)",
                         "complete b queued=0 running=0 (running_tasks=0)",
                     }));
    uloop_run_timeout(20);
    EXPECT_EQ(empty_calls, 0);
    EXPECT_EQ(g_log.size(), 4u);
}

// ---- child processes ----

struct Proc {
    runqueue_process p = {};
    std::string name;
};

void proc_complete(runqueue *, runqueue_task *t)
{
    // Two steps out: from the task to the runqueue_process around it, then to the Proc around
    // that. The pending flag shows whether the child was still being watched when the completion
    // ran.
    Proc *p = container_of(container_of(t, runqueue_process, task), Proc, p);
    g_log.push_back("complete " + p->name + " pending=" + std::to_string(p->p.proc.pending));
}

// A child that waits for a signal with the default actions: the loop's SIGTERM handler is
// inherited across fork, so SIGTERM stays blocked until the child has put the default back.
pid_t spawn_sleeper()
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: a SIGTERM sent early waits while blocked and takes the default action
        // once the old mask is back. Unblocking first could run the inherited handler and leave
        // the child alive.
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        for (;;)
            pause();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

TEST_F(Queue, ProcessTaskCompletesWhenTheChildExits)
{
    Proc p;
    Drain drain{&q};
    p.name = "p";
    p.p.task.complete = proc_complete;
    pid_t pid = fork();
    if (pid == 0)
        _exit(4);
    ASSERT_GT(pid, 0);
    // The child may have exited by now. It stays a zombie until it is waited for, so the loop can
    // still collect it.
    runqueue_process_add(&q, &p.p, pid);
    EXPECT_TRUE(p.p.task.running);
    EXPECT_STREQ(p.p.task.type->name, "process");
    EXPECT_EQ(q.running_tasks, 1);
    runqueue_process_add(&q, &p.p, pid);
    EXPECT_EQ(q.running_tasks, 1);
    run_until(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"complete p pending=0"}));
}

TEST_F(Queue, ProcessCancelSignalsAndKillCompletesAtOnce)
{
    Proc c, k;
    Drain drain{&q};
    c.name = "c";
    k.name = "k";
    c.p.task.complete = k.p.task.complete = proc_complete;
    pid_t cpid = spawn_sleeper();
    pid_t kpid = spawn_sleeper();
    ASSERT_GT(cpid, 0);
    ASSERT_GT(kpid, 0);
    runqueue_process_add(&q, &c.p, cpid);
    runqueue_process_add(&q, &k.p, kpid);

    // cancel (type 0: SIGTERM) completes once the child has died
    runqueue_task_cancel(&c.p.task, 0);
    EXPECT_TRUE(g_log.empty());
    run_until(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"complete c pending=0"}));

    // kill stops tracking, sends SIGKILL, and completes before returning
    runqueue_task_kill(&k.p.task);
    EXPECT_EQ(g_log.back(), "complete k pending=0");
    int status = 0;
    pid_t got;
    do
        got = waitpid(kpid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got == kpid) {
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
        // the loop reaped it first; it is gone either way
        EXPECT_EQ(kill(kpid, 0), -1);
    }
}

} // namespace
