// Records and their tasks: a record leaves the registry only with its queued task, so the run
// queue never starts a freed record (run then uninstall, a restart then uninstall, install
// over a queued app), and "stop" of a queued app stops it for good. Run under ASan, a freed
// record that is started shows as a use after free.
#include <gtest/gtest.h>

#include "ostrel.h"
#include "pkg_root.h"
#include "ostrel_state.h"

#include <cstring>
#include <fstream>

namespace
{

class RecordLifetime : public PkgRoot
{
  protected:
    void SetUp() override
    {
        PkgRoot::SetUp();
        install_tool();
        uloop_init();
        reset_ostrel_globals();
    }

    void TearDown() override
    {
        reset_ostrel_globals();
        uloop_done();
        PkgRoot::TearDown();
    }

    // Installs the app (a script that records each start and sleeps) and builds the registry.
    std::string add_app(const std::string &name)
    {
        std::string script = at("/" + name + ".sh");
        write_file(script, "#!/bin/sh\necho start >>\"$(dirname \"$0\")/starts\"\nexec sleep 30\n");
        chmod(script.c_str(), 0755);
        std::string pkg = mkipk("-n " + name + " -x " + script, name + ".ipk");
        opkg_install(pkg);
        trust_app(name); // it writes next to its program
        return pkg;
    }

    int call(int (*handler)(OSTREL_HANDLER_ARGS), const char *name)
    {
        blob_buf_init(&reply_buf, 0);
        blobmsg_add_string(&reply_buf, "appname", name);
        return handler(nullptr, nullptr, nullptr, nullptr, reply_buf.head);
    }

    void turn_loop(int ms)
    {
        for (int waited = 0; waited < ms; waited += 10)
            uloop_run_timeout(10);
    }

    int starts(const std::string &name)
    {
        std::ifstream in(at("/quarn/apps/" + name + "/files/starts"));
        int n = 0;
        std::string line;
        while (std::getline(in, line))
            ++n;
        return n;
    }
};

TEST_F(RecordLifetime, UninstallOfAQueuedAppCancelsItsStart)
{
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        std::string name = "rlun" + std::to_string(i);
        add_app(name);
        create_app_list();
        ASSERT_NE(get_app_by_name(name.c_str()), nullptr);
        // "run" queues the task; the run queue starts it on its next turn, after "uninstall".
        EXPECT_EQ(call(ostrel_run, name.c_str()), 0);
        EXPECT_EQ(call(uninstall, name.c_str()), 0);
        EXPECT_EQ(get_app_by_name(name.c_str()), nullptr);
        turn_loop(30);
        EXPECT_EQ(starts(name), 0) << name;
    }
}

TEST_F(RecordLifetime, UninstallRightAfterTheRestartTimerFired)
{
    add_app("rlrs");
    create_app_list();
    app_info *app = get_app_by_name("rlrs");
    ASSERT_NE(app, nullptr);
    // The restart timer's callback queues the task, as it does 5 s after an exit.
    app->respawn_timer.cb(&app->respawn_timer);
    EXPECT_TRUE(app->proc.task.queued);
    EXPECT_EQ(call(uninstall, "rlrs"), 0);
    turn_loop(30);
    EXPECT_EQ(starts("rlrs"), 0);
    EXPECT_TRUE(list_empty(&app_list));
}

TEST_F(RecordLifetime, StopOfAQueuedAppAnswersSuccessAndNothingStarts)
{
    add_app("rlst");
    create_app_list();
    app_info *app = get_app_by_name("rlst");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(call(ostrel_run, "rlst"), 0);
    EXPECT_EQ(call(ostrel_stop, "rlst"), 0);
    EXPECT_TRUE(app->halt);
    EXPECT_EQ(app->pid, -1);
    EXPECT_STREQ(app_status_text(app->status), "stopped");
    EXPECT_FALSE(app->proc.task.queued);
    turn_loop(30);
    EXPECT_EQ(starts("rlst"), 0);
    // The restart that the stop planned finds the app halted.
    if (app->respawn_timer.pending) {
        uloop_timeout_cancel(&app->respawn_timer);
        app->respawn_timer.cb(&app->respawn_timer);
    }
    turn_loop(30);
    EXPECT_EQ(starts("rlst"), 0);
    std::string control = read_file(at("/quarn/apps/quarn/apps/opkg/info/rlst.control"));
    EXPECT_NE(control.find("Disable: 1"), std::string::npos);
}

TEST_F(RecordLifetime, InstallOverAQueuedAppStartsTheNewFilesOnce)
{
    std::string pkg = add_app("rlin");
    create_app_list();
    app_info *app = get_app_by_name("rlin");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(call(ostrel_run, "rlin"), 0);
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_string(&reply_buf, "url", pkg.c_str());
    EXPECT_EQ(install(nullptr, nullptr, nullptr, nullptr, reply_buf.head), 0);
    EXPECT_EQ(get_app_by_name("rlin"), app);
    turn_loop(200);
    EXPECT_EQ(starts("rlin"), 1);
    EXPECT_GT(app->pid, 0);
}

} // namespace
