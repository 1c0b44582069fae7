/*
 * Checks how apps are started, watched and restarted, first as plain calculations and then with
 * real processes. The calculations cover run time, the decision after an exit, the executable's
 * path and the library path entry. The Supervision fixture writes a shell script for each app,
 * queues it with start_app and turns the event loop until the process has started or ended. A
 * quick exit, a failed start and a kill all lead to the same state: pid -1, status stopped, one
 * more quick exit counted and the restart timer armed.
 */
#include <gtest/gtest.h>

#include "ostrel.h"
#include "paths.h"
#include "supervision.h"
#include "ostrel_state.h"
#include "temp_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct timespec at(time_t s, long ns)
{
    struct timespec t {
    };
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

TEST(RunSeconds, WholeSecondsWithNanosecondBorrow)
{
    // From 100.5 to 105.4 the seconds differ by 5, but the nanoseconds are negative and borrow
    // one, leaving 4. In the last row the second changes after a single nanosecond, and the result
    // is still 0.
    struct {
        struct timespec start, now;
        uint32_t secs;
    } cases[] = {
        {at(100, 500000000), at(105, 400000000), 4}, // 4.9 s
        {at(100, 500000000), at(105, 500000000), 5}, // 5.0 s
        {at(100, 500000000), at(105, 600000000), 5}, // 5.1 s
        {at(100, 0), at(100, 999999999), 0},         {at(100, 999999999), at(101, 0), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(app_run_seconds(c.start, c.now), c.secs)
            << c.start.tv_sec << "." << c.start.tv_nsec << " -> " << c.now.tv_sec << "."
            << c.now.tv_nsec;
}

// threshold 5, retry 5 unless the row says otherwise
TEST(ExitDecision, Table)
{
    // halt is checked first and leaves the count alone. A run of at least 5 s resets the count to
    // 0; a shorter one adds 1, and the app is given up once the new count exceeds retry: 4 becomes
    // 5 and restarts, 5 becomes 6 and gives up. With retry 0 there is no limit.
    struct {
        const char *what;
        bool halt;
        uint32_t run;
        int retry;
        uint32_t count_before;
        app_exit_action action;
        uint32_t count_after;
    } cases[] = {
        {"run of 4.9 s counts", false, 4, 5, 0, APP_EXIT_RESTART, 1},
        {"run of 5.0 s resets", false, 5, 5, 3, APP_EXIT_RESTART, 0},
        {"run of 5.1 s resets", false, 5, 5, 3, APP_EXIT_RESTART, 0},
        {"fifth quick exit restarts", false, 0, 5, 4, APP_EXIT_RESTART, 5},
        {"sixth quick exit gives up", false, 0, 5, 5, APP_EXIT_GIVE_UP, 6},
        {"long run after five crashes", false, 10, 5, 5, APP_EXIT_RESTART, 0},
        {"halt set: nothing changes", true, 0, 5, 2, APP_EXIT_HALTED, 2},
        {"halt set after long run", true, 100, 5, 2, APP_EXIT_HALTED, 2},
        {"retry 0 never gives up", false, 0, 0, 1000, APP_EXIT_RESTART, 1001},
    };
    for (const auto &c : cases) {
        uint32_t count = c.count_before;
        EXPECT_EQ(app_exit_decision(c.halt, c.run, 5, c.retry, &count), c.action) << c.what;
        EXPECT_EQ(count, c.count_after) << c.what;
    }
}

TEST(ExitDecision, CrashLoopGivesUpAtTheSixthQuickExit)
{
    uint32_t count = 0;
    for (int start = 1; start <= 5; ++start)
        ASSERT_EQ(app_exit_decision(false, 1, 5, 5, &count), APP_EXIT_RESTART) << start;
    EXPECT_EQ(app_exit_decision(false, 1, 5, 5, &count), APP_EXIT_GIVE_UP);
    EXPECT_EQ(count, 6u);
}

TEST(ExecPath, FitsUpToTwentyTwoCharacters)
{
    char path[64];
    ASSERT_TRUE(app_exec_path(path, "foo"));
    EXPECT_STREQ(path, "/quarn/apps/foo/files/foo");
    std::string n22(22, 'a'), n23(23, 'a');
    EXPECT_TRUE(app_exec_path(path, n22.c_str()));
    EXPECT_EQ(std::strlen(path), 63u);
    EXPECT_FALSE(app_exec_path(path, n23.c_str()));
}

TEST(EnvEntry, InheritedLibraryPathComesFirst)
{
    unsetenv("GATEWAY_ROOT");
    // Without an inherited value the entry must not begin with a colon, as the loader takes an
    // empty element for the current directory.
    char *plain = app_env_entry("foo", nullptr);
    char *inherited = app_env_entry("foo", "/opt/lib");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(inherited, nullptr);
    EXPECT_STREQ(plain, "LD_LIBRARY_PATH=/quarn/apps/foo/files:/lib:/usr/lib");
    EXPECT_STREQ(inherited, "LD_LIBRARY_PATH=/opt/lib:/quarn/apps/foo/files:/lib:/usr/lib");
    std::free(plain);
    std::free(inherited);
}

// Supervision through the real event loop and run queue, with apps that are shell scripts.
class Supervision : public TempRoot
{
  protected:
    Supervision() : TempRoot("ostrel-sup-") {}

    void SetUp() override
    {
        TempRoot::SetUp();
        uloop_init();
        reset_ostrel_globals();
    }
    void TearDown() override
    {
        // Killing a queued task completes it at once, and that can arm the restart timer. So the
        // timer is cancelled after the kill, and both must be out of the loop before the record
        // they are part of is freed.
        for (app_info *app : apps) {
            if (app->proc.task.queued)
                runqueue_task_kill(&app->proc.task);
            uloop_timeout_cancel(&app->respawn_timer);
            std::free(app->name);
            std::free(app);
        }
        reset_ostrel_globals();
        uloop_done();
        TempRoot::TearDown();
    }

    app_info *make_app(const char *name, const char *script)
    {
        std::string dir = root + "/quarn/apps/" + name + "/files";
        std::string cmd = "mkdir -p '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::string exe = dir + "/" + name;
        // The temporary stream closes the file at the end of the statement; a script still open
        // for writing could not be executed.
        std::ofstream(exe) << "#!/bin/sh\n" << script << "\n";
        trust_app(name); // it writes where it likes
        chmod(exe.c_str(), 0755);
        // calloc leaves pid, halt and the counters at 0. The record goes into apps instead of
        // app_list, so teardown must free it and its name.
        auto *app = static_cast<app_info *>(std::calloc(1, sizeof(app_info)));
        app->name = strdup(name);
        app->status = APP_STOPPED;
        app->respawn_delay = 5;
        app->threshold = 5;
        app->retry = 5;
        app->respawn_timer.cb = app_respawn_cb;
        apps.push_back(app);
        return app;
    }

    // Runs the event loop until `done` holds or `ms` have passed.
    template <typename F> void run_until(F done, int ms)
    {
        // done is checked before each slice of 20 ms. Running out of time is not reported, so the
        // caller has to check the result itself.
        for (int waited = 0; waited < ms && !done(); waited += 20)
            uloop_run_timeout(20);
    }

    std::vector<app_info *> apps;
};

int failing_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *,
                  const posix_spawnattr_t *, char *const[], char *const[])
{
    return EAGAIN;
}

TEST_F(Supervision, QuickExitArmsTheRestartTimer)
{
    std::string marker = root + "/ran";
    app_info *app = make_app("ostrel_sup_quick", ("echo \"$0\" >'" + marker + "'").c_str());
    ASSERT_EQ(start_app(app), 0);
    EXPECT_STREQ(app_status_text(app->status), "running");
    EXPECT_TRUE(app->proc.task.queued);
    run_until([&] { return !app->proc.task.queued; }, 3000);
    std::string ran;
    std::getline(std::ifstream(marker), ran);
    EXPECT_EQ(ran, root + "/quarn/apps/ostrel_sup_quick/files/ostrel_sup_quick")
        << "the app's process did not run";
    EXPECT_EQ(app->pid, -1);
    EXPECT_STREQ(app_status_text(app->status), "stopped");
    EXPECT_EQ(app->respawn_count, 1u);
    EXPECT_TRUE(app->respawn_timer.pending);
}

TEST_F(Supervision, UnrunnableExecutableCountsAsQuickExit)
{
    app_info *app = make_app("ostrel_sup_noexec", "exit 0");
    chmod((root + "/quarn/apps/ostrel_sup_noexec/files/ostrel_sup_noexec").c_str(), 0644);
    start_app(app);
    run_until([&] { return !app->proc.task.queued; }, 2000);
    EXPECT_FALSE(app->proc.task.queued);
    EXPECT_EQ(app->pid, -1);
    EXPECT_STREQ(app_status_text(app->status), "stopped");
    EXPECT_EQ(app->respawn_count, 1u);
    EXPECT_TRUE(app->respawn_timer.pending);
}

TEST_F(Supervision, KillCompletesAtOnceAndHaltBlocksTheRestart)
{
    // exec replaces the shell, so app->pid is the sleep itself and the kill leaves no child
    // behind.
    app_info *app = make_app("ostrel_sup_long", "exec sleep 10");
    start_app(app);
    run_until([&] { return app->pid > 0; }, 2000);
    ASSERT_GT(app->pid, 0);
    pid_t pid = app->pid;
    // The kill ends the task inside the call, while halt is still false, so the exit is counted
    // and the timer armed. With halt set first the decision would be APP_EXIT_HALTED and the count
    // would stay 0.
    runqueue_task_kill(&app->proc.task);
    app->halt = true;
    EXPECT_EQ(app->pid, -1);
    EXPECT_STREQ(app_status_text(app->status), "stopped");
    EXPECT_EQ(app->respawn_count, 1u); // a stop within 5 s counts as a quick exit
    ASSERT_TRUE(app->respawn_timer.pending);
    // A killed process answers kill(pid, 0) until it is reaped, so the loop has to keep running.
    run_until([&] { return kill(pid, 0) != 0; }, 2000);
    EXPECT_NE(kill(pid, 0), 0) << "the process survived SIGKILL";
    // The timer fires, finds halt set and starts nothing.
    app_respawn_cb(&app->respawn_timer);
    EXPECT_FALSE(app->proc.task.queued);
}

TEST_F(Supervision, FailedStartLeavesAnAppThatCanStartAgain)
{
    app_info *app = make_app("ostrel_sup_nospawn", "exec sleep 10");
    app_spawn = failing_spawn;
    start_app(app);
    run_until([&] { return !app->proc.task.queued; }, 2000);
    EXPECT_FALSE(app->proc.task.queued) << "task left in the queue without a process";
    EXPECT_EQ(app->pid, -1);
    EXPECT_STREQ(app_status_text(app->status), "stopped");
    EXPECT_EQ(app->respawn_count, 1u);
    EXPECT_TRUE(app->respawn_timer.pending);

    app_spawn = posix_spawn;
    // The pending restart is cancelled so that it cannot start the app a second time.
    uloop_timeout_cancel(&app->respawn_timer);
    start_app(app);
    run_until([&] { return app->pid > 0; }, 2000);
    EXPECT_GT(app->pid, 0);
}

} // namespace
