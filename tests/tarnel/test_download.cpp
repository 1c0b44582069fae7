// Firmware download orchestration against the platform stand-in: smd records reboot requests,
// the platform timers hold the retry and reboot timers, a scripted server on 127.0.0.1 serves
// the image, and the wall clock is set through the timetable's seam.
#include "clock.h"
#include "log_capture.h"
#include "paths.h"
#include "smd_root.h"
#include "tarnel.h"
#include "tarnel_state.h"
#include "temp_root.h"
#include "upgrade_record.h"

#include "../fixtures/http/script_server.h"

#include <cms_host.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using http_script::close_how;
using http_script::conn_script;

namespace
{

bool logged(const std::string &fragment)
{
    return test_log::contains(fragment);
}

// A file that is missing or cannot be opened comes back as an empty string, so callers compare
// contents directly and treat absence as "no content". Where absence itself matters, the tests ask
// the filesystem instead.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The image is built on the first call and kept for the whole run, so the bytes a server sends and
// the bytes a test expects in flash are the same. The version 3001 agrees with the fwINVersion
// that the fixture puts in the policy.
std::string good_image()
{
    static std::string img;
    if (img.empty()) {
        std::string payload(50000, 'p');
        UINT32 len = 0;
        char *buf = cmsImg_buildHostImage(payload.data(), (UINT32)payload.size(), "3001", &len);
        // The length is passed explicitly because an image is binary data and may hold zero bytes.
        // The string owns its own copy, so the library's buffer can be released right after.
        img.assign(buf, len);
        cmsMem_free(buf);
    }
    return img;
}

// Scripts a single connection: a full 200 answer whose Content-Length is the real size of the
// image, followed by an orderly close. A server built from one such script has an answer for one
// download, which is why tests that download repeatedly build a new server each time.
conn_script image_answer()
{
    const std::string img = good_image();
    return conn_script{{{0, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(img.size()) +
                                "\r\n\r\n" + img}},
                       close_how::fin};
}

// Local time `hour`:`minute` of a fixed day.
time_t local_at(int hour, int minute)
{
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = hour;
    t.tm_min = minute;
    // With -1, mktime works out itself whether daylight saving applies, so the hour asked for is
    // the hour on the local clock in whatever zone the test runs. A fixed 0 could shift it by an
    // hour.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Fixture that leaves the daemon ready to download: it waits for a download, the policy is
// complete apart from the URL, and the reboot is deferred. Each test then changes just what it is
// about and calls tarnel_dl_fw, or lets a timer call it.
class Download : public SmdRoot
{
  protected:
    Download() : SmdRoot("dltest.") {}

    void SetUp() override
    {
        SmdRoot::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone, so it has to be
        // asked for here before going on.
        if (HasFatalFailure())
            return;
        g_up_mdm.checkHour = 1;
        g_up_mdm.checkDuration = 120; // the window closes at 03:00
        g_up_conf.state = STATE_WAIT_DL;
        strcpy(g_policy_file.fwCSVersion, "CS3001");
        strcpy(g_policy_file.fwINVersion, "3001");
        // "SL" together with hour 3 means a reboot deferred to 03:00. Tests that want the reboot
        // at once overwrite the type with "IM".
        strcpy(g_policy_file.rebootType, "SL");
        strcpy(g_policy_file.rebootHour, "3");
        // Noon is far from the last ten minutes before 03:00, so a first failure is retried unless
        // a test moves the clock.
        tarnel_clock_set(local_at(12, 0));
    }

    // The server must already be running, because its port becomes part of the URL.
    void serve_image(http_script::server &srv)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/fw.bin";
        strcpy(g_policy_file.fwUrl, url.c_str());
    }

    // The remaining ms of a pending timer of `handler`, or -1 when none is pending.
    long long remaining(CmsEventHandler handler)
    {
        // The result is wider than UINT32 and signed, so every remaining time fits beside the -1
        // that stands for no timer.
        UINT32 ms = 0;
        if (cmsTmr_getTimeRemaining(tmrHandle, handler, nullptr, &ms) != CMSRET_SUCCESS)
            return -1;
        return ms;
    }

    int reboots() const
    {
        std::istringstream in(read_file(root + "/var/smd/reboots"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += !line.empty();
        return n;
    }

    // Compares the whole content, so a missing, empty or differently written marker counts as not
    // written.
    bool marker_written() const { return read_file(root + TARNEL_MARKER_FILE) == "1\n"; }
    std::string state_file() const { return read_file(root + TARNEL_STATE_FILE); }
};

TEST_F(Download, WrongStateOrEmptyPolicyDoesNothing)
{
    // The server is ready to answer so that a download started by mistake would show up in its
    // list of requests.
    http_script::server srv({image_answer()});
    serve_image(srv);
    g_up_conf.state = STATE_WAIT_ACT; // e.g. a stale retry timer
    tarnel_dl_fw(nullptr);
    EXPECT_TRUE(logged("tarnel_dl_fw: state is not STATE_WAIT_DL"));
    EXPECT_EQ(g_up_conf.state, STATE_WAIT_ACT);

    g_up_conf.state = STATE_WAIT_DL;
    // The reboot type is emptied first, then restored while the URL is emptied. Either gap alone
    // must stop the run, so the message is expected twice.
    g_policy_file.rebootType[0] = '\0';
    tarnel_dl_fw(nullptr);
    strcpy(g_policy_file.rebootType, "IM");
    g_policy_file.fwUrl[0] = '\0';
    tarnel_dl_fw(nullptr);
    int empty = 0;
    // logged() can only tell that a message occurred. Counting needs a walk over the lines, with
    // function name and text joined in the form the other checks use.
    for (const test_log::log_line &l : test_log::captured())
        empty +=
            (l.func + ": " + l.text).find("tarnel_dl_fw: empty policy file") != std::string::npos;
    EXPECT_EQ(empty, 2);
    EXPECT_EQ(g_up_conf.state, STATE_WAIT_DL);
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_EQ(cmsTmr_getNumberOfEvents(tmrHandle), 0u);
    EXPECT_FALSE(std::filesystem::exists(root + TARNEL_STATE_FILE));
}

TEST_F(Download, ImmediateRebootAfterSuccess)
{
    http_script::server srv({image_answer()});
    serve_image(srv);
    strcpy(g_policy_file.rebootType, "IM");
    // Planted as if one attempt had already failed, so that the 0 expected at the end shows that a
    // success resets the counter.
    g_download_fw_times = 1;
    tarnel_dl_fw(nullptr);
    EXPECT_TRUE(logged("process_upgrade: result=0, reboot=0"));
    EXPECT_EQ(reboots(), 1);
    EXPECT_TRUE(marker_written());
    EXPECT_EQ(read_file(root + "/data/flash.img"), good_image());
    EXPECT_EQ(remaining(delay_reboot), -1);
    // With an immediate reboot the state does not move on to STATE_WAIT_ACT: the request goes out
    // within the same call and no delay_reboot timer is armed.
    EXPECT_EQ(g_up_conf.state, STATE_DOWNLOADING);
    EXPECT_EQ(g_download_fw_times, 0);
}

TEST_F(Download, DeferredRebootAtTheRebootHour)
{
    // At 02:10 the next 03:00 is 50 minutes away on the same day, the 15th. At 03:20 it has
    // passed, so the reboot falls on the 16th, 23 hours and 40 minutes later.
    struct {
        int hour, minute;
        long long delay_s; // until 03:00:00
        int day;
    } cases[] = {{2, 10, 50 * 60, 15}, {3, 20, 23 * 3600 + 40 * 60, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
        http_script::server srv({image_answer()});
        serve_image(srv);
        g_up_conf.state = STATE_WAIT_DL;
        tarnel_clock_set(local_at(c.hour, c.minute));
        tarnel_dl_fw(nullptr);
        EXPECT_TRUE(logged("tarnel_dl_fw: download fw successfully, wait activation after next "
                           "reboot"));
        EXPECT_EQ(g_up_conf.state, STATE_WAIT_ACT);
        EXPECT_STREQ(g_up_conf.wait_act_ver, "3001");
        // The lastver part belongs to state 4 and repeats the version that was written to flash
        // and now waits for the reboot.
        EXPECT_EQ(state_file(), "state=4 csver=CS3001 inver=3001 lastver=3001\n");
        EXPECT_TRUE(marker_written());
        EXPECT_EQ(reboots(), 0);
        EXPECT_EQ(g_up_conf.rebootTime.tm_mday, c.day);
        EXPECT_EQ(g_up_conf.rebootTime.tm_hour, 3);
        EXPECT_EQ(g_up_conf.rebootTime.tm_min, 0);
        EXPECT_EQ(g_up_conf.rebootTime.tm_sec, 0);
        long long left = remaining(delay_reboot);
        // The two seconds below the exact delay allow for time that passes between setting the
        // clock and reading the timer.
        EXPECT_GT(left, (c.delay_s - 2) * 1000);
        EXPECT_LE(left, c.delay_s * 1000);
    }
    // What a restart needs is on file before the reboot.
    EXPECT_EQ(read_file(root + TARNEL_UPGRADE_RECORD),
              "phase=2\nboot=\nstate=4\nplan=2\nhour=3\ninver=3001\ncsver=CS3001\n");
    // The timer that remains is the last one armed, and it asks for the reboot when it fires.
    EXPECT_EQ(cmsTmr_getNumberOfEvents(tmrHandle), 1u);
    // A shift of 24 hours is more than the 23 hours 40 minutes of the last row, so the timer is
    // due without any real waiting.
    cmsTms_setOffset(24 * 3600);
    cmsTmr_executeExpiredEvents(tmrHandle);
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(tarnel_upgrade_phase(), UPGRADE_REBOOT_SENT);
}

TEST_F(Download, NoRebootTimerWithoutAUsableHour)
{
    // Out of range, empty, trailing letter and negative: none of them counts as an hour. The
    // download still succeeds and the state is STATE_WAIT_ACT, but no reboot is scheduled or
    // requested.
    for (const char *hour : {"24", "", "3a", "-1"}) {
        SCOPED_TRACE(std::string("RBHOUR '") + hour + "'");
        http_script::server srv({image_answer()});
        serve_image(srv);
        g_up_conf.state = STATE_WAIT_DL;
        strcpy(g_policy_file.rebootHour, hour);
        tarnel_dl_fw(nullptr);
        EXPECT_EQ(g_up_conf.state, STATE_WAIT_ACT);
        EXPECT_EQ(remaining(delay_reboot), -1);
        EXPECT_EQ(reboots(), 0);
    }
}

TEST_F(Download, ManualUpgradeRebootsSixteenSecondsLater)
{
    http_script::server srv({image_answer()});
    serve_image(srv);
    g_up_conf.is_web_down = 1; // the policy says later, the manual request does not wait
    tarnel_dl_fw(nullptr);
    EXPECT_TRUE(logged("process_upgrade: result=0, reboot=0"));
    EXPECT_EQ(g_up_conf.state, STATE_REBOOTING);
    EXPECT_TRUE(marker_written());
    long long left = remaining(delay_reboot);
    // Sixteen seconds, less up to two for the time the test itself takes.
    EXPECT_GT(left, 14000);
    EXPECT_LE(left, 16000);
    EXPECT_EQ(reboots(), 0);
    // Offsets are absolute, not added up: 15 is just short of the 16 second delay and must not
    // trigger anything, while the 17 set below replaces it and is past the delay.
    cmsTms_setOffset(15);
    cmsTmr_executeExpiredEvents(tmrHandle);
    EXPECT_EQ(reboots(), 0);
    cmsTms_setOffset(17);
    cmsTmr_executeExpiredEvents(tmrHandle);
    EXPECT_EQ(reboots(), 1);
}

// A URL the fetch refuses at once stands for any failed download.
void fail_next_download()
{
    strcpy(g_policy_file.fwUrl, "ftp://127.0.0.1/fw.bin");
}

TEST_F(Download, FirstFailureIsRetriedOnceThenGivenUp)
{
    // The short retry of 20 seconds needs all three debug overrides. With the day alone set, the
    // normal 600 seconds still apply.
    struct {
        const char *name;
        int day, hour, min; // debug overrides
        long long retry_ms;
        const char *message;
    } cases[] = {
        {"normal", DEBUG_NOT_SET, DEBUG_NOT_SET, DEBUG_NOT_SET, 600000,
         "tarnel_dl_fw: create timer to download fw again after 600s"},
        {"debug timetable", 1, 10, 30, 20000,
         "tarnel_dl_fw: create timer to download fw again after 20s"},
        {"partial override", 1, DEBUG_NOT_SET, DEBUG_NOT_SET, 600000,
         "tarnel_dl_fw: create timer to download fw again after 600s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share log messages, so lines of an earlier row would satisfy the checks of a
        // later one.
        test_log::captured().clear();
        g_debug_dl_fw_day = c.day;
        g_debug_dl_fw_hour = c.hour;
        g_debug_dl_fw_min = c.min;
        g_up_conf.state = STATE_WAIT_DL;
        // The counter decides between a retry and giving up, so each row has to start from 0.
        g_download_fw_times = 0;
        fail_next_download();
        tarnel_dl_fw(nullptr);
        EXPECT_TRUE(logged("tarnel_dl_fw: download fw failed"));
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(g_up_conf.state, STATE_WAIT_DL);
        EXPECT_EQ(g_download_fw_times, 1);
        long long left = remaining(tarnel_dl_fw);
        EXPECT_GT(left, c.retry_ms - 2000);
        EXPECT_LE(left, c.retry_ms);
        EXPECT_EQ(cmsTmr_getNumberOfEvents(tmrHandle), 1u);

        // The retry fires and fails too: the day is given up.
        cmsTms_setOffset(cmsTms_getOffset() + (SINT32)(c.retry_ms / 1000) + 1);
        // The offset was raised from its current value because the timer was armed on the already
        // shifted time. Over the three rows it goes to 601, then 622, then 1223 seconds, each one
        // second past the due moment.
        cmsTmr_executeExpiredEvents(tmrHandle);
        EXPECT_TRUE(logged("tarnel_dl_fw: download fw failed, try to download tomorrow"));
        EXPECT_EQ(g_up_conf.state, STATE_DL_FAIL);
        EXPECT_EQ(g_download_fw_times, 0);
        EXPECT_EQ(cmsTmr_getNumberOfEvents(tmrHandle), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(root + TARNEL_MARKER_FILE));
    EXPECT_EQ(reboots(), 0);
}

// A first failure in the last ten minutes of the firmware window (minute 50 to 59 of the hour
// before its end E = check hour + duration / 60, taken past midnight) is not retried.
TEST_F(Download, LateFirstFailureIsNotRetried)
{
    // The duration counts in whole hours: 1 + 150 / 60 gives 3, so 02:55 is late while 03:25 is
    // not. The rows at minutes 49, 50 and 59 pin both edges of the ten minutes.
    struct {
        uint32_t check_hour, duration;
        int hour, minute;
        bool late;
    } cases[] = {
        // E = 23
        {21, 120, 22, 55, true},
        {21, 120, 22, 50, true},
        {21, 120, 22, 59, true},
        {21, 120, 22, 49, false},
        {21, 120, 21, 55, false},
        // E = 24 - 24 = 0: the hour before is 23
        {22, 120, 23, 50, true},
        {23, 60, 23, 55, true},
        {23, 60, 22, 55, false},
        // whole hours: E = 3
        {1, 150, 2, 55, true},
        {1, 150, 3, 25, false},
        // E = 21
        {20, 60, 20, 50, true},
        {20, 60, 20, 49, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.check_hour) + "+" + std::to_string(c.duration) + " at " +
                     std::to_string(c.hour) + ":" + std::to_string(c.minute));
        g_up_mdm.checkHour = c.check_hour;
        g_up_mdm.checkDuration = c.duration;
        // A row that is retried leaves its timer pending. Without the cancel, remaining() would
        // report it in a following row that must have none.
        cmsTmr_cancel(tmrHandle, tarnel_dl_fw, nullptr);
        test_log::captured().clear();
        g_up_conf.state = STATE_WAIT_DL;
        g_download_fw_times = 0;
        tarnel_clock_set(local_at(c.hour, c.minute));
        fail_next_download();
        tarnel_dl_fw(nullptr);
        EXPECT_EQ(g_up_conf.state, c.late ? STATE_DL_FAIL : STATE_WAIT_DL);
        // A late failure must leave no retry timer, any other one must leave one, so the two truth
        // values are opposite.
        EXPECT_EQ(remaining(tarnel_dl_fw) > 0, !c.late);
        EXPECT_EQ(logged("try to download tomorrow"), c.late);
    }
    // Under the debug timetable the moment does not matter.
    g_up_mdm.checkHour = 21;
    g_up_mdm.checkDuration = 120;
    // This is the same moment as the first row, 22:55 in a window ending at 23, which was given up
    // there. The URL left by the loop still fails, and with all three overrides set the failure is
    // retried.
    g_debug_dl_fw_day = 1;
    g_debug_dl_fw_hour = 22;
    g_debug_dl_fw_min = 55;
    g_up_conf.state = STATE_WAIT_DL;
    g_download_fw_times = 0;
    tarnel_clock_set(local_at(22, 55));
    tarnel_dl_fw(nullptr);
    EXPECT_EQ(g_up_conf.state, STATE_WAIT_DL);
}

// The first attempt fails without a server. The URL is then replaced before the retry timer fires,
// so the retry finds the image and is the one request the server sees.
TEST_F(Download, SuccessResetsTheRetryCounter)
{
    fail_next_download();
    tarnel_dl_fw(nullptr);
    ASSERT_EQ(g_download_fw_times, 1);
    http_script::server srv({image_answer()});
    serve_image(srv);
    // One second past the normal 600 second retry delay.
    cmsTms_setOffset(601);
    cmsTmr_executeExpiredEvents(tmrHandle); // the retry succeeds
    EXPECT_EQ(g_up_conf.state, STATE_WAIT_ACT);
    EXPECT_EQ(g_download_fw_times, 0);
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Download, FailedFlashWriteIsAFailure)
{
    http_script::server srv({image_answer()});
    serve_image(srv);
    // A directory at the path of the flash image makes the write fail after the download and the
    // validation have succeeded. The immediate reboot type then shows that even such a policy
    // causes no reboot after a failed write.
    std::filesystem::create_directories(root + "/data/flash.img"); // cannot be replaced
    strcpy(g_policy_file.rebootType, "IM");
    tarnel_dl_fw(nullptr);
    EXPECT_TRUE(logged("flashimage: write of validated image failed"));
    EXPECT_TRUE(logged("process_upgrade: result=3, reboot=0"));
    EXPECT_FALSE(std::filesystem::exists(root + TARNEL_MARKER_FILE));
    // No record may stay behind, or a restarted daemon would resume an upgrade that never reached
    // the flash. The failure is retried like a failed download.
    EXPECT_FALSE(std::filesystem::exists(root + TARNEL_UPGRADE_RECORD));
    EXPECT_EQ(reboots(), 0);
    EXPECT_EQ(g_up_conf.state, STATE_WAIT_DL);
    EXPECT_GT(remaining(tarnel_dl_fw), 0);
    EXPECT_EQ(remaining(delay_reboot), -1);
}

// A restarted daemon finishes the upgrade its predecessor left: the reboot as planned, once.
TEST_F(Download, RestartFinishesTheUpgradeOnFile)
{
    // The clock stands at 02:10, so a plan for hour 3 is due in 50 minutes. Rows with state 0 are
    // those where nothing is resumed: record, marker and state file must then be absent. A request
    // already made, phase 3, restores the state but asks for no second reboot.
    struct {
        const char *name;
        const char *record;
        int state;         // afterwards
        long long timer_s; // delay_reboot due in about this many seconds; -1: none
        int reboots;       // once the due timers ran
        const char *log;   // a line of the resume, or nullptr
    } cases[] = {
        {"deferred to the reboot hour",
         "phase=2\nboot=\nstate=4\nplan=2\nhour=3\ninver=3001\ncsver=CS3001\n", STATE_WAIT_ACT,
         50 * 60, 0, "reboot not yet requested: resumed"},
        {"no usable hour", "phase=2\nboot=\nstate=4\nplan=0\nhour=0\ninver=3001\ncsver=CS3001\n",
         STATE_WAIT_ACT, -1, 0, "reboot not yet requested: resumed"},
        {"at once", "phase=2\nboot=\nstate=3\nplan=1\nhour=0\ninver=3001\ncsver=CS3001\n",
         STATE_DOWNLOADING, 0, 1, "reboot not yet requested: resumed"},
        {"write cut short", "phase=1\nboot=\nstate=6\nplan=1\nhour=0\ninver=3001\ncsver=CS3001\n",
         STATE_REBOOTING, 0, 1, "its flash write was cut short"},
        {"reboot already taken",
         "phase=3\nboot=\nstate=6\nplan=1\nhour=0\ninver=3001\ncsver=CS3001\n", STATE_REBOOTING, -1,
         0, "its reboot already requested"},
        {"an earlier boot",
         "phase=2\nboot=old\nstate=3\nplan=1\nhour=0\ninver=3001\ncsver=CS3001\n", 0, -1, 0,
         "upgrade to 3001 done: the gateway has restarted since"},
        {"not a record", "phase=9\ninver=3001\n", 0, -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Imitates a new process: globals, timers and the files written by the previous row are
        // cleared, so the record is all that carries over.
        reset_tarnel_globals();
        cmsTmr_cleanup(&tmrHandle);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        unlink((root + "/var/smd/reboots").c_str());
        unlink((root + TARNEL_MARKER_FILE).c_str());
        unlink((root + TARNEL_STATE_FILE).c_str());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the resume reads it.
        std::ofstream(root + TARNEL_UPGRADE_RECORD) << c.record;
        tarnel_clock_set(local_at(2, 10));
        test_log::captured().clear();
        tarnel_resume_upgrade();
        EXPECT_EQ(g_up_conf.state, c.state);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log)) << test_log::dump();
        }
        const long long left = remaining(delay_reboot);
        if (c.timer_s < 0) {
            EXPECT_EQ(left, -1);
        } else {
            EXPECT_GE(left, (c.timer_s - 2) * 1000);
            EXPECT_LE(left, c.timer_s * 1000);
        }
        const bool kept = c.state != 0;
        EXPECT_EQ(std::filesystem::exists(root + TARNEL_UPGRADE_RECORD), kept);
        EXPECT_EQ(marker_written(), kept);
        if (kept) {
            // Searching backwards from position 0 tests for a prefix. The line may go on after
            // inver, since state 4 adds lastver.
            EXPECT_EQ(state_file().rfind(
                          "state=" + std::to_string(c.state) + " csver=CS3001 inver=3001", 0),
                      0u)
                << state_file();
        }
        // Only timers due at once are run here. The deferred row stays pending and must show no
        // reboot request.
        if (c.timer_s == 0)
            cmsTmr_executeExpiredEvents(tmrHandle);
        EXPECT_EQ(reboots(), c.reboots);
        if (c.reboots == 1) {
            EXPECT_EQ(tarnel_upgrade_phase(), UPGRADE_REBOOT_SENT);
        }
    }
}

// The marker path reaches the shell as one word, whatever the root directory holds.
TEST_F(Download, MarkerUnderAnUnusualRoot)
{
    // Unquoted, this path would break at the space and at the semicolon: the marker would go to a
    // file named "a" and touch would create "x". Both are checked for below.
    const std::string odd = root + "/a b;touch x";
    std::filesystem::create_directories(odd + "/data");
    setenv("GATEWAY_ROOT", odd.c_str(), 1);
    http_script::server srv({image_answer()});
    int result = -1;
    char status[64] = {0};
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/fw.bin";
    process_upgrade(url.c_str(), tarnel_reboot_when::later, &result, status);
    // The variable belongs to the whole process, so the fixture's own root is put back as soon as
    // the call returns.
    setenv("GATEWAY_ROOT", root.c_str(), 1);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(status, "success");
    EXPECT_EQ(read_file(odd + TARNEL_MARKER_FILE), "1\n");
    EXPECT_FALSE(std::filesystem::exists("x"));
    EXPECT_FALSE(std::filesystem::exists(root + "/a"));
    EXPECT_EQ(reboots(), 0); // a later reboot is never asked for here
}

} // namespace
