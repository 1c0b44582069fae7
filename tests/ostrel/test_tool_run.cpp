// Tool runs under their limits, driven by the event loop and by a blocking wait: a tool that
// hangs (with a child of its own) is killed at its time limit, one that goes quiet at its idle
// limit, one that talks too much at its size limit; the event loop keeps turning meanwhile.
#include "clock.h"
#include "temp_root.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct result {
    bool done = false;
    tool_outcome outcome = TOOL_DONE;
    int status = -1;
    std::string text;
};

void record_done(tool_run *r)
{
    auto *res = static_cast<result *>(r->owner);
    res->done = true;
    res->outcome = r->outcome;
    res->status = r->status;
    res->text = r->text;
}

int g_ticks;
void tick_cb(struct uloop_timeout *t)
{
    ++g_ticks;
    uloop_timeout_set(t, 20);
}

class ToolRun : public TempRoot, public ::testing::WithParamInterface<bool>
{
  protected:
    ToolRun() : TempRoot("ostrel-tool-") {}

    void SetUp() override
    {
        uloop_init();
        TempRoot::SetUp();
        dir = root;
    }
    void TearDown() override
    {
        uloop_done();
        TempRoot::TearDown();
    }

    // Runs `script` with the given limits; in the event loop it also counts 20 ms ticks.
    result run(const std::string &script, unsigned int time_ms, unsigned int idle_ms,
               uint64_t limit)
    {
        result res;
        tool_run r;
        r.capture = true;
        r.time_ms = time_ms;
        r.idle_ms = idle_ms;
        r.limit = limit;
        r.owner = &res;
        r.done = record_done;
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        bool in_loop = GetParam();
        g_ticks = 0;
        struct uloop_timeout tick = {};
        tick.cb = tick_cb;
        if (in_loop)
            uloop_timeout_set(&tick, 20);
        tool_run_start(&r, argv, in_loop);
        for (int i = 0; in_loop && !res.done && i < 500; ++i)
            uloop_run_timeout(20);
        uloop_timeout_cancel(&tick);
        EXPECT_TRUE(res.done);
        EXPECT_FALSE(tool_run_active(&r));
        return res;
    }

    // Whether the process named in `pidfile` still runs (a zombie does not).
    bool alive(const std::string &pidfile)
    {
        std::ifstream in(pidfile);
        pid_t pid = 0;
        in >> pid;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(stat, line))
            return false;
        size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
    }

    std::string dir;
};

TEST_P(ToolRun, OutputAndStatusOfAToolThatEnds)
{
    result r = run("echo one; echo two >&2; exit 3", 5000, 0, 0);
    EXPECT_EQ(r.outcome, TOOL_DONE);
    EXPECT_EQ(r.text, "one\n");
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
}

TEST_P(ToolRun, HungToolAndItsChildAreKilledAtTheTimeLimit)
{
    std::string pidfile = dir + "/child.pid";
    int64_t t0 = monotonic_ms();
    result r = run("sleep 60 & echo $! >" + pidfile + "; echo started; wait", 400, 0, 0);
    EXPECT_EQ(r.outcome, TOOL_TIMEOUT);
    EXPECT_EQ(r.text, "started\n");
    EXPECT_TRUE(WIFSIGNALED(r.status));
    EXPECT_GE(monotonic_ms() - t0, 400);
    // The child shares the tool's process group; it may linger a moment as a zombie of init.
    for (int i = 0; i < 100 && alive(pidfile); ++i)
        usleep(10000);
    EXPECT_FALSE(alive(pidfile));
    if (GetParam()) {
        EXPECT_GE(g_ticks, 10) << "the event loop stood still while the tool hung";
    }
}

TEST_P(ToolRun, QuietToolEndsAtTheIdleLimitWhileATalkingOneGoesOn)
{
    result quiet = run("echo first; sleep 60", 20000, 300, 0);
    EXPECT_EQ(quiet.outcome, TOOL_IDLE);
    EXPECT_EQ(quiet.text, "first\n");
    // Output every 100 ms keeps a 1 s idle limit away for two seconds (the idle limit has
    // room for a busy machine's slow forks of `sleep`).
    result talking =
        run("i=0; while [ $i -lt 20 ]; do i=$((i + 1)); echo $i; sleep 0.1; done", 20000, 1000, 0);
    EXPECT_EQ(talking.outcome, TOOL_DONE);
    std::string expected;
    for (int i = 1; i <= 20; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(talking.text, expected);
}

TEST_P(ToolRun, OutputPastTheLimitStopsTheTool)
{
    result r = run("yes", 20000, 0, 100000);
    EXPECT_EQ(r.outcome, TOOL_OVER_LIMIT);
    EXPECT_LE(r.text.size(), 100000u);
}

TEST_P(ToolRun, ToolThatCannotStartEndsAtOnce)
{
    result res;
    tool_run r;
    r.owner = &res;
    r.done = record_done;
    const char *argv[] = {"/nonexistent/tool", nullptr};
    tool_run_start(&r, argv, GetParam());
    for (int i = 0; !res.done && i < 250; ++i)
        uloop_run_timeout(20);
    ASSERT_TRUE(res.done);
    // The spawn call reports the failed exec, or (under an emulator) the child ends with 127.
    EXPECT_TRUE(res.outcome == TOOL_FAILED ||
                (WIFEXITED(res.status) && WEXITSTATUS(res.status) == 127))
        << res.outcome << " " << res.status;
}

INSTANTIATE_TEST_SUITE_P(LoopAndBlocking, ToolRun, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "loop" : "blocking");
                         });

} // namespace
