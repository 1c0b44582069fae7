// The daily policy check: a found policy is evaluated and may schedule the download, a missing
// one is fetched once more unless it is too late, and the next day's check is always armed.
#include "clock.h"
#include "decision_fixture.h"
#include "http_fetch.h"
#include "policy_retrieval.h"

#include "../fixtures/http/script_server.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

using decision_test::at;
using decision_test::logged;
using decision_test::pending;

namespace
{

const std::string kPolicy = decision_test::offer_policy("REBOOT=SL\n");

class PolicyRetrieval : public decision_test::UtcGatewayRoot
{
  protected:
    void SetUp() override
    {
        UtcGatewayRoot::SetUp();
        start_plan();
        write_file(TARNEL_BOARDID, "BRD-7");
        write_file(TARNEL_SVN_INFO, "1234\n");
        g_up_mdm.forceUpEnable = 1;
        g_up_mdm.dlPolicyDuration = 180;
        g_up_conf.dlPolicyDelay = 1000;
    }

    // The next day's check: dlPolicyHour:00:00 + dlPolicyDelay + 60 s of the day after `now`.
    void expect_next_day_check(const char *now, const char *moment)
    {
        UINT32 ms = 0;
        ASSERT_TRUE(pending(tarnel_check_policy_exist, &ms));
        EXPECT_NEAR(ms, (at(moment) - at(now)) * 1000.0, 2000.0);
        EXPECT_EQ(mktime(&g_up_conf.checkPolicyTime), at(moment));
        EXPECT_EQ(g_check_policy_times, 0);
    }
};

enum override_mode { NONE, PARTIAL, FULL };

struct miss_case {
    const char *name;
    uint32_t hour, duration;
    const char *now;
    override_mode mode;
    int times_before;
    UINT32 retry_ms; // 0: gives up until tomorrow
};

TEST_F(PolicyRetrieval, MissingPolicyRetriesOnceUnlessTooLate)
{
    const miss_case cases[] = {
        {"last ten minutes of the window", 2, 180, "2026-06-15 04:55:00", NONE, 0, 0},
        {"just before them", 2, 180, "2026-06-15 04:49:00", NONE, 0, 600000},
        {"an hour earlier", 2, 180, "2026-06-15 03:55:00", NONE, 0, 600000},
        {"window closing after midnight", 23, 120, "2026-06-15 00:52:00", NONE, 0, 0},
        {"window closing at midnight", 22, 120, "2026-06-15 23:50:00", NONE, 0, 0},
        {"second miss", 2, 180, "2026-06-15 03:00:00", NONE, 1, 0},
        {"some overrides: never too late", 2, 180, "2026-06-15 04:55:00", PARTIAL, 0, 600000},
        {"debug timetable", 2, 180, "2026-06-15 04:55:00", FULL, 0, 20000},
        {"debug timetable, second miss", 2, 180, "2026-06-15 03:00:00", FULL, 1, 0},
    };
    for (const miss_case &c : cases) {
        SCOPED_TRACE(c.name);
        cmsTmr_cleanup(&tmrHandle);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        decision_test::captured().clear();
        g_up_mdm.dlPolicyHour = c.hour;
        g_up_mdm.dlPolicyDuration = c.duration;
        g_debug_dl_fw_day = c.mode == FULL ? 15 : DEBUG_NOT_SET;
        g_debug_dl_fw_hour = c.mode == NONE ? DEBUG_NOT_SET : 5;
        g_debug_dl_fw_min = c.mode == NONE ? DEBUG_NOT_SET : 0;
        g_check_policy_times = c.times_before;
        tarnel_clock_set(at(c.now));

        tarnel_check_policy_exist(nullptr);
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, "policy file not exist"));
        UINT32 ms = 0;
        if (c.retry_ms != 0) {
            ASSERT_TRUE(pending(tarnel_download_policy, &ms));
            EXPECT_NEAR(ms, c.retry_ms, 1000.0);
            EXPECT_EQ(g_check_policy_times, 1);
            EXPECT_FALSE(pending(tarnel_check_policy_exist));
            EXPECT_TRUE(logged(LOG_LEVEL_ERR,
                               c.mode == FULL
                                   ? "create timer to download policy file again after 20s"
                                   : "create timer to download policy file again after 600s"));
        } else {
            EXPECT_TRUE(logged(LOG_LEVEL_ERR, "get policy file tomorrow"));
            EXPECT_FALSE(pending(tarnel_download_policy));
            EXPECT_TRUE(pending(tarnel_check_policy_exist));
            EXPECT_EQ(g_check_policy_times, 0);
        }
    }
}

// A miss, the retry, and the check a minute later that misses again: tomorrow's check.
TEST_F(PolicyRetrieval, RetryCycle)
{
    const char *now = "2026-06-15 03:00:00";
    tarnel_clock_set(at(now));
    tarnel_check_policy_exist(nullptr);
    ASSERT_TRUE(pending(tarnel_download_policy));

    cmsTmr_cancel(tmrHandle, tarnel_download_policy, nullptr); // as when it fires
    tarnel_download_policy(nullptr);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "download policy file again"));
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "create timer to check policy again after 60s"));
    UINT32 ms = 0;
    ASSERT_TRUE(pending(tarnel_check_policy_exist, &ms));
    EXPECT_NEAR(ms, 60000.0, 1000.0);
    // The retry's wget writes its output to the log; its process id is recorded.
    for (int i = 0; i < 100 && !(exists(TARNEL_WGET_LOG) && exists(TARNEL_WGET_PID)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(exists(TARNEL_WGET_LOG));
    EXPECT_TRUE(exists(TARNEL_WGET_PID));

    decision_test::captured().clear();
    tarnel_check_policy_exist(nullptr);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "get policy file tomorrow"));
    EXPECT_FALSE(pending(tarnel_download_policy));
    expect_next_day_check(now, "2026-06-16 02:17:40");
}

// A clock-state message (the plan is rebuilt) after the miss or after the retry's download
// keeps the retry: its check runs a minute after the download, and the next day's miss is
// retried again.
TEST_F(PolicyRetrieval, RetrySurvivesAClockStateMessage)
{
    const char *now = "2026-06-15 03:00:00";
    for (bool after_download : {false, true}) {
        SCOPED_TRACE(after_download ? "message after the retry's download"
                                    : "message after the miss");
        cmsTmr_cleanup(&tmrHandle);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        g_check_policy_times = 0;
        tarnel_clock_set(at(now));
        tarnel_check_policy_exist(nullptr);
        ASSERT_TRUE(pending(tarnel_download_policy));
        if (!after_download)
            tarnel_policy_timer(nullptr);
        cmsTmr_cancel(tmrHandle, tarnel_download_policy, nullptr); // as when it fires
        tarnel_download_policy(nullptr);
        if (after_download)
            tarnel_policy_timer(nullptr);
        EXPECT_EQ(cron_lines().size(), 1u) << "the plan was not rebuilt";

        UINT32 ms = 0;
        ASSERT_TRUE(pending(tarnel_check_policy_exist, &ms));
        EXPECT_NEAR(ms, 60000.0, 1000.0);
        EXPECT_EQ(g_check_policy_times, 1);

        decision_test::captured().clear();
        cmsTmr_cancel(tmrHandle, tarnel_check_policy_exist, nullptr);
        tarnel_check_policy_exist(nullptr);
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, "get policy file tomorrow"));
        EXPECT_EQ(g_check_policy_times, 0);
        ASSERT_TRUE(pending(tarnel_check_policy_exist));

        // Tomorrow's miss has its retry again (early in the window: the rebuilt plan drew a new
        // delay, which may fall in its last ten minutes).
        EXPECT_EQ(g_up_conf.checkPolicyTime.tm_mday, 16);
        tarnel_clock_set(at("2026-06-16 03:00:00"));
        cmsTmr_cancel(tmrHandle, tarnel_check_policy_exist, nullptr);
        tarnel_check_policy_exist(nullptr);
        EXPECT_TRUE(pending(tarnel_download_policy));
        EXPECT_EQ(g_check_policy_times, 1);
    }
}

// Switching the function off drops the retry with its timers; on again, a miss is retried.
TEST_F(PolicyRetrieval, StopDropsTheRetryCount)
{
    tarnel_clock_set(at("2026-06-15 03:00:00"));
    tarnel_check_policy_exist(nullptr);
    ASSERT_EQ(g_check_policy_times, 1);
    tarnel_control_auto_upgrade(0);
    EXPECT_EQ(g_check_policy_times, 0);
    EXPECT_FALSE(pending(tarnel_download_policy));
    tarnel_control_auto_upgrade(1);
    ASSERT_TRUE(pending(tarnel_check_policy_exist));
    cmsTmr_cancel(tmrHandle, tarnel_check_policy_exist, nullptr);
    tarnel_check_policy_exist(nullptr);
    EXPECT_TRUE(pending(tarnel_download_policy));
}

struct found_case {
    const char *name;
    uint8_t autoEnable, forceUpEnable;
    const char *svn_info;
    bool debug;
    int level;
    const char *expected_log;
    bool download; // DOWNLOAD_FW armed
    bool consumed; // the policy was evaluated (and removed)
};

TEST_F(PolicyRetrieval, FoundPolicyIsEvaluated)
{
    const found_case cases[] = {
        {"newer version", 1, 1, "1234", false, 0, nullptr, true, true},
        {"newer version, debug timetable", 1, 1, "1234", true, LOG_LEVEL_ERR,
         "create timer to download fw after 20s", true, true},
        {"same version", 1, 1, "1235", false, LOG_LEVEL_DEBUG, "no need upgrade", false, true},
        {"downloads not allowed", 1, 0, "1234", false, LOG_LEVEL_ERR,
         "forceUpEnable=false, exit upgrade", false, true},
        {"auto upgrade off", 0, 1, "1234", false, LOG_LEVEL_DEBUG,
         "auto upgrade function is disabled, exit check_policy", false, false},
    };
    const char *now = "2026-06-15 02:30:00";
    for (const found_case &c : cases) {
        SCOPED_TRACE(c.name);
        cmsTmr_cleanup(&tmrHandle);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        decision_test::captured().clear();
        write_mdm({{"autoUpgrade.autoEnable", c.autoEnable ? "1" : "0"},
                   {"autoUpgrade.dlPolicyDuration", "180"}});
        g_up_mdm.autoEnable = c.autoEnable;
        g_up_mdm.forceUpEnable = c.forceUpEnable;
        g_up_conf.state = STATE_IDLE;
        g_up_conf.is_web_down = 1;
        g_check_policy_times = 1;
        g_debug_dl_fw_day = g_debug_dl_fw_hour = g_debug_dl_fw_min = c.debug ? 20 : DEBUG_NOT_SET;
        write_file(TARNEL_SVN_INFO, c.svn_info);
        write_file(TARNEL_POLICY_FILE, kPolicy);
        tarnel_clock_set(at(now));

        tarnel_check_policy_exist(nullptr);
        if (c.expected_log != nullptr) {
            EXPECT_TRUE(logged(c.level, c.expected_log)) << c.expected_log;
        }
        EXPECT_NE(exists(TARNEL_POLICY_FILE), c.consumed);
        UINT32 ms = 0;
        EXPECT_EQ(pending(tarnel_dl_fw, &ms), c.download);
        if (c.download) {
            EXPECT_EQ(g_up_conf.is_web_down, 0);
            EXPECT_EQ(g_up_conf.state, STATE_WAIT_DL);
            if (c.debug) {
                EXPECT_NEAR(ms, 20000.0, 1000.0);
            } else {
                // Inside the firmware window 03:00 + 120 min, two minutes short of its end.
                EXPECT_GE(ms, 1800u * 1000u - 1000u);
                EXPECT_LE(ms, (1800u + 7080u) * 1000u);
                EXPECT_GE(g_up_conf.dlFwTime.tm_hour, 3);
                EXPECT_LE(g_up_conf.dlFwTime.tm_hour, 4);
                EXPECT_NEAR(static_cast<double>(mktime(&g_up_conf.dlFwTime) - at(now)), ms / 1000.0,
                            1.0);
            }
        }
        // Whatever the outcome, tomorrow's check is armed, with the normal formula.
        expect_next_day_check(now, "2026-06-16 02:17:40");
    }
}

// Starts a 30-second sleep under the process name `name` (a symbolic link), through the
// shell as the daemon's commands are started; its process id.
pid_t spawn_named(const std::string &dir, const char *name)
{
    std::string link = dir + "/" + name;
    unlink(link.c_str());
    EXPECT_EQ(symlink("/bin/sleep", link.c_str()), 0);
    std::string pidfile = dir + "/" + name + ".pid";
    std::string cmd = "'" + link + "' 30 >/dev/null 2>&1 & echo $! >'" + pidfile + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    FILE *f = fopen(pidfile.c_str(), "re");
    int pid = -1;
    if (f != nullptr) {
        EXPECT_EQ(fscanf(f, "%d", &pid), 1);
        fclose(f);
    }
    return pid;
}

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

bool ends_soon(pid_t pid)
{
    for (int i = 0; i < 100 && alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !alive(pid);
}

// The retry stops the recorded policy download only, never another program's process.
TEST_F(PolicyRetrieval, RetryStopsOnlyTheRecordedDownload)
{
    pid_t wget = spawn_named(root, "wget");
    pid_t other = spawn_named(root, "sleep");
    ASSERT_GT(wget, 0);
    ASSERT_GT(other, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(alive(wget));
    ASSERT_TRUE(alive(other));

    write_file(TARNEL_WGET_PID, std::to_string(other) + "\n");
    EXPECT_EQ(system(tarnel_policy_wget_stop_command().c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(alive(other)) << "a process other than wget was stopped";

    write_file(TARNEL_WGET_PID, std::to_string(wget) + "\n");
    EXPECT_EQ(system(tarnel_policy_wget_stop_command().c_str()), 0);
    EXPECT_TRUE(ends_soon(wget));
    EXPECT_FALSE(exists(TARNEL_WGET_PID));

    // A pid file with anything but a number is ignored.
    write_file(TARNEL_WGET_PID, "-1\n");
    EXPECT_EQ(system(tarnel_policy_wget_stop_command().c_str()), 0);
    EXPECT_TRUE(alive(other));
    kill(other, SIGKILL);
    if (alive(wget))
        kill(wget, SIGKILL);
}

// The address reaches wget as one word: nothing in it runs.
TEST_F(PolicyRetrieval, WgetCommandTakesTheAddressLiterally)
{
    const char *hostile = "http://127.0.0.1:1/x'; touch canary1; '$(touch canary2)`touch canary3`";
    ASSERT_EQ(system(tarnel_policy_wget_command(hostile).c_str()), 0);
    for (int i = 0; i < 100 && read_file(TARNEL_WGET_PID).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string pid = read_file(TARNEL_WGET_PID);
    ASSERT_FALSE(pid.empty());
    std::string proc = "/proc/" + pid.substr(0, pid.find('\n'));
    for (int i = 0; i < 200 && access(proc.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const char *canary : {"/canary1", "/canary2", "/canary3", "/var/canary1", "/var/canary2"})
        EXPECT_FALSE(exists(canary)) << canary;
    EXPECT_NE(read_file(TARNEL_WGET_LOG).find("127.0.0.1"), std::string::npos)
        << read_file(TARNEL_WGET_LOG);
}

// A temporary file of a policy download ("policy.conf.XXXXXX") still under /var.
bool policy_temp_left(const std::string &var)
{
    DIR *d = opendir(var.c_str());
    if (d == nullptr)
        return false;
    bool left = false;
    while (struct dirent *e = readdir(d))
        left = left || std::strncmp(e->d_name, "policy.conf.", 12) == 0;
    closedir(d);
    return left;
}

// An https policy address is fetched only from a server whose chain the CA bundle vouches for.
TEST_F(PolicyRetrieval, HttpsPolicyFetchVerifiesTheServer)
{
    static const test_ca::authority ca;
    const std::string policy = "[HOSTGW]\nVER=1\n";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(policy.size()) +
        "\r\nConnection: close\r\n\r\n" + policy;
    http_script::server srv({http_script::conn_script{{{0, answer}}}}, &ca.good);
    const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/policy.conf";
    mkdir(path("/etc/ssl").c_str(), 0755);
    mkdir(path("/etc/ssl/certs").c_str(), 0755);
    for (bool trusted : {false, true}) {
        write_file(TARNEL_DEFAULT_CA_BUNDLE,
                   trusted ? ca.bundle() : test_ca::cert_pem(ca.other_root.cert));
        unlink(path(TARNEL_WGET_PID).c_str());
        ASSERT_EQ(system(tarnel_policy_wget_command(url.c_str()).c_str()), 0);
        // The background command records wget's pid, waits for it, then renames or removes
        // its temporary file: the run is over once no temporary file is left.
        for (int i = 0; i < 200 && read_file(TARNEL_WGET_PID).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(read_file(TARNEL_WGET_PID).empty());
        for (int i = 0; i < 200 && policy_temp_left(path("/var")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(exists(TARNEL_POLICY_FILE), trusted) << read_file(TARNEL_WGET_LOG);
    }
    EXPECT_EQ(read_file(TARNEL_POLICY_FILE), policy);
}

} // namespace
