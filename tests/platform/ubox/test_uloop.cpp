// The event loop: timeout order and re-arming, child exits, descriptors, signals.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

namespace
{

struct Loop : ::testing::Test {
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    // A test's locals are destroyed before this runs, so whatever a test still has registered must
    // be cancelled or deleted in the test itself.
    void TearDown() override { uloop_done(); }
};

// A timeout that ends the loop, so a broken test stops instead of hanging.
struct Guard {
    uloop_timeout t = {};
    explicit Guard(int ms)
    {
        t.cb = [](uloop_timeout *) { uloop_end(); };
        // The time counts from construction, so tests create their Guard just before uloop_run.
        // Ending the loop is no failure in itself; the checks after the run have to notice.
        uloop_timeout_set(&t, ms);
    }
    ~Guard() { uloop_timeout_cancel(&t); }
};

struct Named {
    uloop_timeout t = {};
    char name;
    std::string *log;
};

void log_name(uloop_timeout *t)
{
    Named *n = container_of(t, Named, t);
    *n->log += n->name;
}

TEST_F(Loop, TimeoutsFireEarliestFirstAndTiesInSetOrder)
{
    std::string log;
    Named a{{}, 'A', &log}, b{{}, 'B', &log}, c{{}, 'C', &log}, d{{}, 'D', &log};
    for (Named *n : {&a, &b, &c, &d})
        n->t.cb = log_name;
    // D is due at once and C after 10 ms. A and B share 20 ms, so the order they were set in
    // decides, giving "DCAB"; if the clock ticks between the two calls, A is still the earlier
    // one.
    uloop_timeout_set(&a.t, 20);
    uloop_timeout_set(&b.t, 20);
    uloop_timeout_set(&c.t, 10);
    uloop_timeout_set(&d.t, 0);
    EXPECT_EQ(uloop_get_next_timeout(), 0);
    Guard g(40);
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(log, "DCAB");
}

struct Rearm {
    uloop_timeout t = {};
    int fired = 0;
    bool pending_inside = true;
    int64_t remaining_inside = 0;
};

TEST_F(Loop, CallbackMayRearmItsOwnTimeout)
{
    Rearm r;
    r.t.cb = [](uloop_timeout *t) {
        Rearm *r = container_of(t, Rearm, t);
        // Both values are read before re-arming. The loop has already taken the timeout out, so
        // pending is false, the remaining time is -1 and it can be set again. The first two runs
        // re-arm it; the third ends the loop.
        r->pending_inside = t->pending;
        r->remaining_inside = uloop_timeout_remaining64(t);
        if (++r->fired < 3)
            uloop_timeout_set(t, 1);
        else
            uloop_end();
    };
    uloop_timeout_set(&r.t, 1);
    Guard g(2000);
    uloop_run();
    EXPECT_EQ(r.fired, 3);
    EXPECT_FALSE(r.pending_inside);
    EXPECT_EQ(r.remaining_inside, -1);
    EXPECT_FALSE(r.t.pending);
}

TEST_F(Loop, SetReplacesAPendingTimeoutAndAddRefusesOne)
{
    Rearm r;
    r.t.cb = [](uloop_timeout *t) { container_of(t, Rearm, t)->fired++; };
    uloop_timeout_set(&r.t, 100000);
    EXPECT_GT(uloop_timeout_remaining64(&r.t), 99000);
    // The same timeout moves from 100000 ms to 1 ms instead of being entered twice, so it fires
    // once. The add below is refused because it is pending, and leaves the new deadline alone.
    uloop_timeout_set(&r.t, 1);
    EXPECT_LE(uloop_timeout_remaining64(&r.t), 1);
    EXPECT_EQ(uloop_timeout_add(&r.t), -1);
    Guard g(30);
    uloop_run();
    EXPECT_EQ(r.fired, 1);
    EXPECT_EQ(uloop_timeout_cancel(&r.t), -1);

    uloop_timeout_set(&r.t, 5);
    EXPECT_EQ(uloop_timeout_cancel(&r.t), 0);
    EXPECT_EQ(uloop_timeout_remaining64(&r.t), -1);

    // a timeout without callback is dropped when it expires
    uloop_timeout bare = {};
    uloop_timeout_set(&bare, 0);
    EXPECT_EQ(uloop_run_timeout(0), 0);
    EXPECT_FALSE(bare.pending);
}

struct Child {
    uloop_process p = {};
    int calls = 0;
    int ret = -1;
    bool pending_inside = true;
};

void child_done(uloop_process *p, int ret)
{
    Child *c = container_of(p, Child, p);
    c->calls++;
    c->ret = ret;
    c->pending_inside = p->pending;
}

pid_t spawn_exit(int code)
{
    pid_t pid = fork();
    // _exit skips the exit handlers and the buffered output copied from the test program.
    if (pid == 0)
        _exit(code);
    return pid;
}

TEST_F(Loop, ChildExitIsDeliveredWithTheRawStatus)
{
    Child one, two;
    one.p.cb = two.p.cb = child_done;
    one.p.pid = spawn_exit(3);
    two.p.pid = spawn_exit(0);
    ASSERT_GT(one.p.pid, 0);
    ASSERT_GT(two.p.pid, 0);
    EXPECT_EQ(uloop_process_add(&one.p), 0);
    EXPECT_EQ(uloop_process_add(&one.p), -1);
    EXPECT_EQ(uloop_process_add(&two.p), 0);

    uloop_timeout poll_done = {};
    // Static because the lambda cannot capture. The child callbacks do not end the loop, so this
    // timer looks every 5 ms whether both have been called.
    static Child *watch[2];
    watch[0] = &one;
    watch[1] = &two;
    poll_done.cb = [](uloop_timeout *t) {
        if (watch[0]->calls && watch[1]->calls)
            uloop_end();
        else
            uloop_timeout_set(t, 5);
    };
    uloop_timeout_set(&poll_done, 5);
    Guard g(5000);
    uloop_run();
    uloop_timeout_cancel(&poll_done);

    EXPECT_EQ(one.calls, 1);
    // The callback gets the wait status, not the exit code: code 3 sits in the second byte, 3 *
    // 256 = 0x300, and WEXITSTATUS takes it out again.
    EXPECT_EQ(one.ret, 0x300);
    EXPECT_TRUE(WIFEXITED(one.ret));
    EXPECT_EQ(WEXITSTATUS(one.ret), 3);
    EXPECT_FALSE(one.pending_inside);
    EXPECT_EQ(two.calls, 1);
    EXPECT_EQ(two.ret, 0);
    EXPECT_EQ(uloop_process_delete(&one.p), -1);
}

TEST_F(Loop, DeletedProcessWatcherIsNotCalled)
{
    Child c;
    c.p.cb = child_done;
    c.p.pid = spawn_exit(1);
    ASSERT_EQ(uloop_process_add(&c.p), 0);
    EXPECT_EQ(uloop_process_delete(&c.p), 0);
    Guard g(100);
    // The 100 ms give the child time to exit. The loop has to collect it even without a watcher,
    // or the waitpid below would return its pid.
    uloop_run();
    EXPECT_EQ(c.calls, 0);
    // the loop reaped it anyway
    EXPECT_EQ(waitpid(c.p.pid, nullptr, WNOHANG), -1);
}

struct Reader {
    uloop_fd u = {};
    int calls = 0;
    unsigned int events = 0;
    std::string data;
    Reader *other = nullptr;
};

void read_some(uloop_fd *u, unsigned int events)
{
    Reader *r = container_of(u, Reader, u);
    char buf[16];
    r->calls++;
    r->events = events;
    ssize_t n = read(u->fd, buf, sizeof(buf));
    if (n > 0)
        r->data.append(buf, (size_t)n);
    if (r->other)
        uloop_fd_delete(&r->other->u);
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        // close_writer leaves -1 behind, so its end is not closed twice; the number could by then
        // belong to another descriptor.
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_writer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST_F(Loop, ReadableDescriptorCallsBackAndIsMadeNonBlocking)
{
    Pipe p;
    Reader r;
    r.u.fd = p.fd[0];
    r.u.cb = read_some;
    ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ), 0);
    EXPECT_TRUE(r.u.registered);
    EXPECT_TRUE(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(write(p.fd[1], "hello", 5), 5);
    EXPECT_EQ(uloop_run_timeout(1000), 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.events, (unsigned)ULOOP_READ);
    EXPECT_EQ(r.data, "hello");

    // the writer going away is a hang-up: flagged, and the fd is dropped from the loop
    p.close_writer();
    uloop_run_timeout(1000);
    EXPECT_EQ(r.calls, 2);
    EXPECT_TRUE(r.u.error);
    EXPECT_FALSE(r.u.registered);
    EXPECT_EQ(uloop_fd_delete(&r.u), 0);
}

TEST_F(Loop, ErrorCallbackFlagKeepsTheDescriptor)
{
    Pipe p;
    Reader r;
    r.u.fd = p.fd[0];
    r.u.cb = [](uloop_fd *u, unsigned int) {
        Reader *r = container_of(u, Reader, u);
        r->calls++;
        // With ULOOP_ERROR_CB the descriptor is still registered when the callback hears of the
        // hang-up, so the callback deletes it itself.
        r->data = u->registered ? "registered" : "dropped";
        uloop_fd_delete(u);
    };
    ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ | ULOOP_BLOCKING | ULOOP_ERROR_CB), 0);
    EXPECT_FALSE(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK);
    p.close_writer();
    uloop_run_timeout(1000);
    EXPECT_TRUE(r.u.error);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.data, "registered");
}

TEST_F(Loop, OneCallbackPerIterationAndDeleteDropsQueuedEvents)
{
    Pipe p1, p2;
    Reader a, b;
    a.u.fd = p1.fd[0];
    b.u.fd = p2.fd[0];
    a.u.cb = b.u.cb = read_some;
    a.other = &b;
    b.other = &a;
    ASSERT_EQ(uloop_fd_add(&a.u, ULOOP_READ), 0);
    ASSERT_EQ(uloop_fd_add(&b.u, ULOOP_READ), 0);
    ASSERT_EQ(write(p1.fd[1], "x", 1), 1);
    ASSERT_EQ(write(p2.fd[1], "y", 1), 1);

    // Both pipes are readable before this pass, yet it makes just one callback. That callback
    // deletes the other Reader, so the next pass must not deliver the leftover event and the sum
    // stays 1.
    EXPECT_EQ(uloop_run_timeout(1000), 0);
    EXPECT_EQ(a.calls + b.calls, 1);
    // whichever ran removed the other, whose event was already fetched
    uloop_run_timeout(20);
    EXPECT_EQ(a.calls + b.calls, 1);
    uloop_fd_delete(&a.u);
    uloop_fd_delete(&b.u);
}

struct Edge {
    uloop_fd u = {};
    int writer = -1;
    int calls = 0;
    int depth = 0;
    int max_depth = 0;
};

TEST_F(Loop, EdgeEventsDuringANestedLoopRunTheCallbackAgainAfterwards)
{
    Pipe p;
    Edge e;
    e.u.fd = p.fd[0];
    e.writer = p.fd[1];
    e.u.cb = [](uloop_fd *u, unsigned int events) {
        Edge *e = container_of(u, Edge, u);
        char buf[8];
        e->calls++;
        e->max_depth = std::max(e->max_depth, ++e->depth);
        // An edge-triggered descriptor reports only new data, so the pipe must be emptied here.
        // Adding it without ULOOP_BLOCKING made it non-blocking, which lets this end instead of
        // hanging.
        while (read(u->fd, buf, sizeof(buf)) > 0)
            ;
        if (e->calls == 1) {
            // new data while we are still inside the callback
            EXPECT_EQ(write(e->writer, "2", 1), 1);
            // The nested pass meets the event for "2" but must not enter the callback again. The
            // event is kept until the first call returns, then a second call reads "2": two calls,
            // depth never above 1.
            uloop_run_timeout(100);
        }
        e->depth--;
        (void)events;
    };
    ASSERT_EQ(uloop_fd_add(&e.u, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
    ASSERT_EQ(write(p.fd[1], "1", 1), 1);
    uloop_run_timeout(1000);
    EXPECT_EQ(e.calls, 2);
    EXPECT_EQ(e.max_depth, 1);
    uloop_fd_delete(&e.u);
}

TEST_F(Loop, EndBeforeRunHasNoEffectAndCancellingIsVisible)
{
    static bool cancelling_inside;
    Rearm r;
    r.t.cb = [](uloop_timeout *t) {
        container_of(t, Rearm, t)->fired++;
        uloop_end();
        cancelling_inside = uloop_cancelling();
    };
    uloop_timeout_set(&r.t, 5);
    // A request made before the loop runs is forgotten when uloop_run starts; otherwise the 5 ms
    // timeout would never fire.
    uloop_end();
    EXPECT_FALSE(uloop_cancelling());
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(r.fired, 1);
    EXPECT_TRUE(cancelling_inside);
    EXPECT_FALSE(uloop_cancelling());
}

TEST_F(Loop, StopSignalsEndTheLoopWithTheirNumber)
{
    for (int sig : {SIGTERM, SIGINT}) {
        static int to_raise;
        to_raise = sig;
        uloop_timeout t = {};
        // Raised from a callback, the signal arrives while the loop is running. The second round
        // and the last pass show that the loop can start again after a stop signal.
        t.cb = [](uloop_timeout *) { kill(getpid(), to_raise); };
        uloop_timeout_set(&t, 1);
        Guard g(5000);
        EXPECT_EQ(uloop_run(), sig);
        EXPECT_TRUE(uloop_cancelled);
    }
    EXPECT_EQ(uloop_run_timeout(10), 0);
}

TEST(LoopSignals, DoneRestoresHandlersAndLeavesOthersAlone)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    // A plain TEST, since the ignored SIGINT must be in place before uloop_init. Init leaves it
    // ignored, while SIGTERM, at its default, gets a handler.
    ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
    ASSERT_EQ(uloop_init(), 0);
    struct sigaction cur = {};
    sigaction(SIGINT, nullptr, &cur);
    EXPECT_EQ(cur.sa_handler, SIG_IGN);
    sigaction(SIGTERM, nullptr, &cur);
    EXPECT_NE(cur.sa_handler, SIG_DFL);
    sigaction(SIGPIPE, nullptr, &cur);
    EXPECT_EQ(cur.sa_handler, SIG_IGN);

    uloop_timeout t = {};
    uloop_timeout_set(&t, 1000);
    uloop_done();
    EXPECT_FALSE(t.pending);
    sigaction(SIGTERM, nullptr, &cur);
    EXPECT_EQ(cur.sa_handler, SIG_DFL);
    sigaction(SIGPIPE, nullptr, &cur);
    EXPECT_EQ(cur.sa_handler, SIG_DFL);
    // Signal actions belong to the whole process, so SIGINT goes back to the default for tests
    // that run later.
    sa.sa_handler = SIG_DFL;
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace
