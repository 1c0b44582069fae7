#pragma once
// The management daemon stand-in (smd of the build's bin directory) running on a test's root,
// its standard error kept in ROOT/smd.log, and the fixture of the tests that talk to it.
#include "log_capture.h"
#include "tarnel.h"
#include "tarnel_state.h"
#include "temp_root.h"

#include <cms_host.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

class smd_process
{
  public:
    smd_process() = default;
    smd_process(const smd_process &) = delete;
    smd_process &operator=(const smd_process &) = delete;
    ~smd_process() { stop(); }

    // Starts smd on `root` and waits for its socket. Call with ASSERT_NO_FATAL_FAILURE.
    void start(const std::string &root)
    {
        const char *bin = getenv("GW_BIN");
        ASSERT_NE(bin, nullptr) << "GW_BIN names the build's bin directory";
        const std::string smd = std::string(bin) + "/smd";
        const std::string log = root + "/smd.log";
        const std::string sock = root + "/var/smd.sock";
        unlink(sock.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        char *argv[] = {const_cast<char *>("smd"), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, smd.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i)
            usleep(50000);
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        ASSERT_TRUE(std::filesystem::exists(sock)) << text.str();
    }

    // Ends smd and waits for it; nothing when it does not run.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A fresh root with smd running on it, the daemon's message channel open, its timers, the log
// captured at the debug level, the program-wide records reset and the clock offset at 0. The
// log of a failed test is printed.
class SmdRoot : public TempRoot
{
  protected:
    explicit SmdRoot(std::string prefix) : TempRoot(std::move(prefix)) {}

    void SetUp() override
    {
        TempRoot::SetUp();
        make_dirs({"/data", "/var"});
        ASSERT_NO_FATAL_FAILURE(smd_.start(root));
        ASSERT_EQ(cmsMsg_initWithFlags(EID_TARNEL, 0, &msgHandle), CMSRET_SUCCESS);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        test_log::start();
        cmsLog_setLevel(LOG_LEVEL_DEBUG);
        reset_tarnel_globals();
        cmsTms_setOffset(0);
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "log of the test:\n" << test_log::dump();
        test_log::stop();
        cmsLog_setLevel(LOG_LEVEL_ERR);
        reset_tarnel_globals();
        cmsTms_setOffset(0);
        cmsTmr_cleanup(&tmrHandle);
        cmsMsg_cleanup(&msgHandle);
        smd_.stop();
        TempRoot::TearDown();
    }

    smd_process smd_;
};
