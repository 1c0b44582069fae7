// Files the daemon rewrites are replaced whole: a writer killed at a chosen moment leaves the
// old file intact, and the temporary file it leaves is removed at the next start-up.
#include "decision_fixture.h"
#include "file_replace.h"
#include "paths.h"
#include "tarnel.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

using decision_test::GatewayRoot;

namespace
{

class FileReplace : public GatewayRoot
{
  protected:
    std::string old_path;

    void SetUp() override
    {
        GatewayRoot::SetUp();
        const char *p = getenv("PATH");
        old_path = p != nullptr ? p : "/usr/bin:/bin";
        ASSERT_EQ(mkdir(path("/fakebin").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        setenv("PATH", old_path.c_str(), 1);
        GatewayRoot::TearDown();
    }

    // Puts a `tool` first on the PATH that kills the shell which runs it: the writer dies
    // exactly at that step.
    void kill_writer_at(const char *tool)
    {
        write_file((std::string("/fakebin/") + tool).c_str(), "#!/bin/sh\nkill -9 $PPID\nexit 1\n");
        ASSERT_EQ(chmod(path((std::string("/fakebin/") + tool).c_str()).c_str(), 0755), 0);
        setenv("PATH", (path("/fakebin") + ":" + old_path).c_str(), 1);
    }

    // Names in `dir` that start with `prefix`.
    std::vector<std::string> entries(const char *dir, const std::string &prefix) const
    {
        std::vector<std::string> out;
        DIR *d = opendir(path(dir).c_str());
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out.push_back(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        return out;
    }
};

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st = 0;
    waitpid(pid, &st, 0);
    return pid;
}

// The state file and the marker go through the shell; their writer is killed before the flush
// of the new text and before the rename.
TEST_F(FileReplace, ShellWriterKilledMidwayLeavesTheOldFile)
{
    cmsUtl_strncpy(g_policy_file.fwCSVersion, "CS-2", sizeof g_policy_file.fwCSVersion);
    cmsUtl_strncpy(g_policy_file.fwINVersion, "1236", sizeof g_policy_file.fwINVersion);
    const std::string old_state = "state=2 csver=CS-1 inver=1235\n";
    const char *marker_cmd_path = TARNEL_MARKER_FILE;
    for (const char *tool : {"sync", "mv"}) {
        SCOPED_TRACE(tool);
        write_file(TARNEL_STATE_FILE, old_state);
        write_file(TARNEL_MARKER_FILE, "0\n");
        ASSERT_NO_FATAL_FAILURE(kill_writer_at(tool));
        tarnel_set_state(STATE_DL_FAIL);
        rut_doSystemAction("TEST", tarnel_replace_file_command(path(marker_cmd_path), "1").c_str());
        EXPECT_EQ(read_file(TARNEL_STATE_FILE), old_state);
        EXPECT_EQ(read_file(TARNEL_MARKER_FILE), "0\n");
        EXPECT_EQ(entries("/var", ".needUpgrade.tmp.").size(), 1u);
        EXPECT_EQ(entries("/data", ".remote_upgrade_flag.tmp.").size(), 1u);

        setenv("PATH", old_path.c_str(), 1);
        tarnel_remove_stale_temps(); // the next start-up
        EXPECT_TRUE(entries("/var", ".needUpgrade.tmp.").empty());
        EXPECT_TRUE(entries("/data", ".remote_upgrade_flag.tmp.").empty());
        tarnel_set_state(STATE_DL_FAIL);
        EXPECT_EQ(read_file(TARNEL_STATE_FILE), "state=5 csver=CS-2 inver=1236\n");
        unlink(path("/fakebin/sync").c_str());
        unlink(path("/fakebin/mv").c_str());
    }
    rut_doSystemAction("TEST", tarnel_replace_file_command(path(marker_cmd_path), "1").c_str());
    EXPECT_EQ(read_file(TARNEL_MARKER_FILE), "1\n");
    EXPECT_TRUE(entries("/data", ".remote_upgrade_flag.").empty()) << "a temporary file was left";
}

// Only the files of writers that no longer run are removed.
TEST_F(FileReplace, StartUpRemovesOnlyDeadWritersFiles)
{
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(getpid());
    const struct {
        const char *dir;
        std::string name;
        bool removed;
    } cases[] = {
        {"/var/spool/cron/crontabs", ".dl_policy.tmp." + dead, true},
        {"/var", ".needUpgrade.tmp." + dead, true},
        {"/data", ".remote_upgrade_flag.tmp." + dead, true},
        {"/var", ".needUpgrade.tmp." + live, false},
        {"/var", ".needUpgrade.tmp.12x", false},
        {"/var", ".needUpgrade.tmp.", false},
        {"/var", ".other.tmp." + dead, false},
        {"/var", "needUpgrade.tmp." + dead, false},
    };
    for (const auto &c : cases)
        write_file((std::string(c.dir) + "/" + c.name).c_str(), "part");
    tarnel_remove_stale_temps();
    for (const auto &c : cases)
        EXPECT_NE(exists((std::string(c.dir) + "/" + c.name).c_str()), c.removed) << c.name;
}

// The crontab is replaced, and no temporary file stays next to it for crond to read.
TEST_F(FileReplace, CrontabReplacedWhole)
{
    write_file(TARNEL_CRON_FILE, "old entry\n");
    ASSERT_EQ(tarnel_write_cron_normal(2, 100, "http://a/policy.conf"), 0);
    EXPECT_EQ(read_file(TARNEL_CRON_FILE).rfind("0 2 * * * ", 0), 0u);
    EXPECT_TRUE(entries(TARNEL_CRON_DIR, ".dl_policy").empty());
}

} // namespace
