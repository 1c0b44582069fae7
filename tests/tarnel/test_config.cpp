// Loading the settings from the data model, the policy address and saving what a policy changed.
#include "config.h"
#include "decision_fixture.h"
#include "http_fetch.h"
#include "paths.h"
#include "tarnel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>

using decision_test::GatewayRoot;
using decision_test::logged;

namespace
{

const char *const kDefaultUrl = "http://10.0.0.1/upgrade";

// One row of the address table: what the data model holds before the load and the address the load
// must leave in memory.
struct url_case {
    const char *name;
    const char *configured;
    const char *region; // data-model text of the region code; "" means none
    // With all three overrides set the configured address is used; otherwise the device's default
    // replaces it.
    bool debug;         // a complete debug timetable on the command line
    // An empty text means the load refuses the address rather than cutting it short.
    const char *expect; // g_up_mdm.policyUrl
};

// Fits by itself, but "/ZDF/policy.conf" adds 16 characters and makes 136, beyond the 127 that are
// accepted.
const std::string kLong120(120, 'a');
const std::string kWhole127 = "http://h/" + std::string(127 - 9 - 11, 'p') + "policy.conf";
const std::string kWhole128 = kWhole127 + "x";

// The rows keep c_str() pointers into the strings above, so those strings must stay defined before
// this table, as objects of one source file are initialised in the order of their definitions. The
// region rows also fix the lookup: 0x43FF gives the same name as 0x4300, and the unlisted 0x2300
// falls back to the name of region 0.
const url_case kUrlCases[] = {
    {"default_with_region_0", kDefaultUrl, "0", false, "http://10.0.0.1/upgrade/ZDF/policy.conf"},
    {"no_region_code", kDefaultUrl, "", false, "http://10.0.0.1/upgrade/ZDF/policy.conf"},
    {"configured_differs_default_wins", "http://evil/x/policy.conf", "0", false,
     "http://10.0.0.1/upgrade/ZDF/policy.conf"},
    {"configured_empty_default_wins", "", "0", false, "http://10.0.0.1/upgrade/ZDF/policy.conf"},
    {"debug_keeps_configured_base", "http://c/base", "0", true, "http://c/base/ZDF/policy.conf"},
    {"debug_keeps_configured_file", "http://c/my/policy.conf?x=1", "0", true,
     "http://c/my/policy.conf?x=1"},
    {"region_0x4300", kDefaultUrl, "0x4300", false, "http://10.0.0.1/upgrade/QKW/policy.conf"},
    {"region_0x4400", kDefaultUrl, "0x4400", false, "http://10.0.0.1/upgrade/QKW/policy.conf"},
    {"region_0x43FF_not_in_table", kDefaultUrl, "0x43FF", false,
     "http://10.0.0.1/upgrade/QKW/policy.conf"},
    {"region_first_row", kDefaultUrl, "0x0100", false, "http://10.0.0.1/upgrade/AN/policy.conf"},
    {"region_low_byte_set", kDefaultUrl, "0x3201", false,
     "http://10.0.0.1/upgrade/OVC/policy.conf"},
    {"region_unknown", kDefaultUrl, "0x2300", false, "http://10.0.0.1/upgrade/ZDF/policy.conf"},
    {"whole_address_of_127", kWhole127.c_str(), "0", true, kWhole127.c_str()},
    {"base_too_long_refused", kLong120.c_str(), "0", true, ""},
    {"whole_address_too_long_refused", kWhole128.c_str(), "0", true, ""},
};

// Failure messages name the row instead of dumping its bytes.
void PrintTo(const url_case &c, std::ostream *os)
{
    *os << c.name;
}

class UrlTable : public GatewayRoot, public ::testing::WithParamInterface<url_case>
{
};

TEST_P(UrlTable, PolicyAddress)
{
    const url_case &c = GetParam();
    // The default is the address configured, unless the case says otherwise.
    const bool same_as_default = std::string(c.configured) == kDefaultUrl;
    write_mdm({{"device.defaultPolicyUrl", same_as_default || !c.debug ? kDefaultUrl : "http://d"},
               {"autoUpgrade.policyUrl", c.configured},
               {"device.regionCode", c.region}});
    if (c.debug) {
        // These lie within the accepted ranges and must be set before tarnel_init, which checks
        // them and chooses the address by them. SetUp has unset them for the other rows.
        g_debug_dl_fw_day = 1;
        g_debug_dl_fw_hour = 2;
        g_debug_dl_fw_min = 3;
    }
    ASSERT_EQ(tarnel_init(), 0);
    EXPECT_STREQ(g_up_mdm.policyUrl, c.expect);
    // A refused address leaves an empty text, for which no log line is asked.
    if (c.expect[0] != '\0') {
        EXPECT_TRUE(
            logged(LOG_LEVEL_ERR, std::string("policy file url: ") + c.expect, "tarnel_init"));
    }
    // The store keeps what was configured.
    std::string stored;
    stored_cfg(&stored);
    // Holds for the rows where the default won or the address was refused, too: the load changes
    // the copy in memory, not the stored setting.
    EXPECT_EQ(stored, c.configured);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Config, UrlTable, ::testing::ValuesIn(kUrlCases),
                         [](const ::testing::TestParamInfo<url_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(RegionTable, RowsAsTheServerLaysThemOut)
{
    EXPECT_EQ(g_region_table[0].region_code, 0);
    EXPECT_STREQ(g_region_table[0].short_name, "ZDF");
    // Rows 1 to 34 carry their index in the high byte, so row 34 is 0x2200, and have two-letter
    // names. The later rows follow no such rule and are only held to a range.
    for (int i = 1; i <= 34; ++i) {
        EXPECT_EQ(g_region_table[i].region_code, i << 8) << i;
        EXPECT_EQ(strlen(g_region_table[i].short_name), 2u) << i;
    }
    std::set<uint16_t> codes;
    for (int i = 35; i < TARNEL_REGION_ROWS; ++i) {
        EXPECT_GE(g_region_table[i].region_code, 0x3000) << i;
        EXPECT_LE(g_region_table[i].region_code, 0x5000) << i;
        codes.insert(g_region_table[i].region_code);
    }
    // The set holds a code once however many rows carry it, so a count of 1 means that the code is
    // present.
    EXPECT_EQ(codes.count(0x4300), 1u);
    EXPECT_EQ(codes.count(0x4400), 1u);
}

using ConfigLoad = GatewayRoot;

// Both durations are raised to at least 60 minutes, but only the policy download's is then cut to
// whole hours: 150 becomes 120 there and stays 150 for the check. The largest 32-bit value gives
// 71582788 hours, which is 4294967280 minutes, without wrapping round.
TEST_F(ConfigLoad, DurationsRaisedAndRounded)
{
    struct {
        const char *dl;
        const char *check;
        uint32_t dl_expect;
        uint32_t check_expect;
    } cases[] = {
        {"0", "0", 60, 60},           {"59", "59", 60, 60},
        {"90", "90", 60, 90},         {"150", "150", 120, 150},
        {"1439", "1439", 1380, 1439}, {"4294967295", "4294967295", 4294967280u, 4294967295u},
    };
    for (const auto &c : cases) {
        // Each round rewrites the store and loads it again over the values of the round before.
        // Hours 23 and 0 are the ends of the day and must pass unchanged.
        write_mdm({{"autoUpgrade.dlPolicyDuration", c.dl},
                   {"autoUpgrade.checkDuration", c.check},
                   {"autoUpgrade.dlPolicyHour", "23"},
                   {"autoUpgrade.checkHour", "0"}});
        ASSERT_EQ(tarnel_init(), 0);
        EXPECT_EQ(g_up_mdm.dlPolicyDuration, c.dl_expect) << c.dl;
        EXPECT_EQ(g_up_mdm.checkDuration, c.check_expect) << c.check;
        EXPECT_EQ(g_up_mdm.dlPolicyHour, 23u);
        EXPECT_EQ(g_up_mdm.checkHour, 0u);
    }
}

TEST_F(ConfigLoad, FlagsStateLogLevelAndFirstTimer)
{
    write_mdm({{"autoUpgrade.autoEnable", "0"},
               {"autoUpgrade.forceUpEnable", "1"},
               {"autoUpgrade.webAutoEnable", "1"},
               {"autoUpgrade.onlineEnable", "1"},
               {"autoUpgrade.logLevel", "Notice"}});
    // Leftovers of an earlier run, set so that the checks below show the load itself putting the
    // state back to idle and clearing the web flag.
    g_up_conf.state = STATE_REBOOTING;
    g_up_conf.is_web_down = 1;
    ASSERT_EQ(tarnel_init(), 0);
    EXPECT_EQ(g_up_mdm.autoEnable, 0);
    EXPECT_EQ(g_up_mdm.forceUpEnable, 1);
    EXPECT_EQ(g_up_mdm.webAutoEnable, 1);
    EXPECT_EQ(g_up_mdm.onlineEnable, 1);
    EXPECT_EQ(g_up_conf.state, STATE_IDLE);
    EXPECT_EQ(g_up_conf.is_web_down, 0);
    EXPECT_EQ(cmsLog_getLevel(), LOG_LEVEL_NOTICE);
    // Armed even with auto upgrade off: the timer handler checks the flag itself.
    UINT32 ms = 0;
    ASSERT_EQ(cmsTmr_getTimeRemaining(tmrHandle, tarnel_policy_timer, nullptr, &ms),
              CMSRET_SUCCESS);
    // The timer is set for 60 seconds; the lower bound leaves just under a second for the time
    // between arming and asking.
    EXPECT_GT(ms, 59000u);
    EXPECT_LE(ms, 60000u);
}

// The row with a usable path comes first on purpose: the empty setting after it must bring the
// default back, not leave the path of the previous load. A path of 301 characters is replaced by
// the default as well, not shortened.
TEST_F(ConfigLoad, CaBundleSetting)
{
    const std::string too_long = "/" + std::string(300, 'a');
    struct {
        const char *configured;
        const char *expect;
    } cases[] = {
        {"/data/certs/operator.pem", "/data/certs/operator.pem"},
        {"", "/etc/ssl/certs/ca-certificates.crt"},
        {too_long.c_str(), "/etc/ssl/certs/ca-certificates.crt"},
    };
    for (const auto &c : cases) {
        write_mdm({{"autoUpgrade.caBundle", c.configured}});
        ASSERT_EQ(tarnel_init(), 0);
        EXPECT_STREQ(g_ca_bundle, c.expect) << c.configured;
    }
}

TEST_F(ConfigLoad, DebugOverridesChecked)
{
    // Days run from 1 to 31, hours from 0 to 23 and minutes from 0 to 59, while 99 is accepted in
    // each field although it is out of range. Each refused row has a single bad value, which is
    // enough to drop all three.
    struct {
        int day, hour, min;
        bool kept;
    } cases[] = {
        {99, 99, 99, true}, {1, 0, 0, true},     {31, 23, 59, true}, {99, 5, 99, true},
        {0, 10, 10, false}, {32, 10, 10, false}, {1, 24, 0, false},  {1, 0, 60, false},
        {1, -1, 0, false},  {1, 0, -5, false},
    };
    write_mdm();
    for (const auto &c : cases) {
        // The log check below expects the message exactly for refused rows, so a line left by an
        // earlier row would spoil it.
        decision_test::captured().clear();
        g_debug_dl_fw_day = c.day;
        g_debug_dl_fw_hour = c.hour;
        g_debug_dl_fw_min = c.min;
        ASSERT_EQ(tarnel_init(), 0);
        const bool kept = g_debug_dl_fw_day == c.day && g_debug_dl_fw_hour == c.hour &&
                          g_debug_dl_fw_min == c.min;
        EXPECT_EQ(kept, c.kept) << c.day << " " << c.hour << " " << c.min;
        EXPECT_EQ(logged(LOG_LEVEL_DEBUG, "wrong debug param"), !c.kept);
        if (!c.kept) {
            EXPECT_EQ(tarnel_debug_overrides(), tarnel_overrides::none);
        }
    }
}

TEST_F(ConfigLoad, UnreadableObjectFailsTheLoad)
{
    write_mdm();
    // The bad line follows the valid hour of the same key and is added after the store was opened,
    // so the failure arises when the object is read. The old text is read in full before
    // write_file truncates the file.
    write_file("/data/mdm.conf", read_file("/data/mdm.conf") + "autoUpgrade.dlPolicyHour=abc\n");
    EXPECT_EQ(tarnel_init(), -1);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "get of MDMOID_CFG object failed, ret=9002", "tarnel_init"));
    // The lock was given back.
    EXPECT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 100), CMSRET_SUCCESS);
    cmsLck_releaseLockTraced("test");
}

TEST_F(ConfigLoad, LockHeldElsewhereFailsTheLoad)
{
    write_mdm();
    // An flock through a descriptor of its own stands for another process holding the lock.
    const int fd = open(path("/var/mdm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The load has to give up on the lock and return; waiting without end would hang the test
    // here.
    EXPECT_EQ(tarnel_init(), -1);
    close(fd);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "failed to get lock, ret=9005", "tarnel_init"));
}

// Starts each save from loaded settings, with the policy download at 02:00 for 120 minutes. The
// delay of 4242 is a marker: a test that still finds it knows that the save chose no new delay.
class ConfigSave : public GatewayRoot
{
  protected:
    void SetUp() override
    {
        GatewayRoot::SetUp();
        // An ASSERT inside write_mdm returns only from write_mdm, so the wrapper is needed to stop
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(write_mdm());
        ASSERT_EQ(tarnel_init(), 0);
        g_up_conf.dlPolicyDelay = 4242;
        // Drops the lines of the load, so the tests see only what the save logs.
        decision_test::captured().clear();
    }
};

// The window meant is that of the policy download. Moving the firmware check to 07:00 for 240
// minutes is stored, but does not touch the crontab or the delay.
TEST_F(ConfigSave, WindowUnchangedStoresWithoutCron)
{
    g_up_mdm.checkHour = 7;
    g_up_mdm.checkDuration = 240;
    g_up_mdm.onlineEnable = 1;
    g_up_mdm.webAutoEnable = 1;
    cmsUtl_strncpy(g_up_mdm.policyUrl, "http://elsewhere/policy.conf", sizeof g_up_mdm.policyUrl);
    tarnel_save();
    std::string url;
    const AutoUpgradeCfgObject s = stored_cfg(&url);
    EXPECT_EQ(s.checkHour, 7u);
    EXPECT_EQ(s.checkDuration, 240u);
    EXPECT_EQ(s.onlineEnable, 1);
    EXPECT_EQ(s.webAutoEnable, 1);
    EXPECT_EQ(url, "http://127.0.0.1:8080/upgrade") << "the address is never written back";
    EXPECT_FALSE(exists(TARNEL_CRON_FILE));
    EXPECT_EQ(g_up_conf.dlPolicyDelay, 4242u);
}

TEST_F(ConfigSave, WindowChangedWritesOneCronLine)
{
    struct {
        // Each pair differs from the one before in at least one value, starting from 2 and 120;
        // the second changes the duration alone. A repeated pair would count as unchanged and
        // write no line.
        uint32_t hour, duration;
    } cases[] = {{5, 120}, {5, 60}, {23, 1440}};
    for (const auto &c : cases) {
        // Removes the previous round's file, so the single line counted below comes from this
        // save.
        unlink(path(TARNEL_CRON_FILE).c_str());
        g_up_mdm.dlPolicyHour = c.hour;
        g_up_mdm.dlPolicyDuration = c.duration;
        tarnel_save();
        const AutoUpgradeCfgObject s = stored_cfg();
        EXPECT_EQ(s.dlPolicyHour, c.hour);
        EXPECT_EQ(s.dlPolicyDuration, c.duration);
        const auto lines = cron_lines();
        ASSERT_EQ(lines.size(), 1u) << c.hour << "/" << c.duration;
        // rfind with position 0 tests for a prefix. The hour stands without a leading zero here,
        // as "0 5 * * * ", while the log line below writes it as 05.
        EXPECT_EQ(lines[0].rfind("0 " + std::to_string(c.hour) + " * * * ", 0), 0u) << lines[0];
        // The delay is in seconds and ends at least two minutes before the window does: below 3480
        // for 60 minutes, below 86280 for 1440.
        EXPECT_LT(g_up_conf.dlPolicyDelay, c.duration * 60 - 120);
        char msg[96];
        snprintf(msg, sizeof msg, "download policy file at %02u:00:00+delay %ds", c.hour,
                 static_cast<int>(g_up_conf.dlPolicyDelay));
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, msg)) << msg;
        // The blanks on both sides make the whole number match, so a delay of 42 is not found in
        // "-d 421".
        EXPECT_NE(lines[0].find(" -d " + std::to_string(g_up_conf.dlPolicyDelay) + " "),
                  std::string::npos)
            << lines[0];
    }
}

TEST_F(ConfigSave, NoCronWhileAutoUpgradeIsOff)
{
    g_up_mdm.autoEnable = 0;
    // This change would write a crontab line if the automatic upgrade were on, so the missing file
    // is due to the flag.
    g_up_mdm.dlPolicyDuration = 240;
    tarnel_save();
    EXPECT_EQ(stored_cfg().dlPolicyDuration, 240u);
    EXPECT_EQ(stored_cfg().autoEnable, 0);
    EXPECT_FALSE(exists(TARNEL_CRON_FILE));
    EXPECT_EQ(g_up_conf.dlPolicyDelay, 4242u);
}

TEST_F(ConfigSave, CronFileUnwritableKeepsTheOldDelay)
{
    // rmdir needs an empty directory, so the inner one goes first. A plain file in the parent's
    // place makes the open fail even for root, whom permission bits would not stop.
    ASSERT_EQ(rmdir(path(TARNEL_CRON_DIR).c_str()), 0);
    ASSERT_EQ(rmdir(path("/var/spool/cron").c_str()), 0);
    write_file("/var/spool/cron", "a file where the directory should be");
    g_up_mdm.dlPolicyHour = 6;
    tarnel_save();
    // The settings are stored although the crontab could not be written; only the delay stays as
    // it was.
    EXPECT_EQ(stored_cfg().dlPolicyHour, 6u);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "Fail to open " + path(TARNEL_CRON_FILE)));
    EXPECT_EQ(g_up_conf.dlPolicyDelay, 4242u);
}

TEST_F(ConfigSave, LockHeldElsewhereKeepsTheValuesInMemoryOnly)
{
    const int fd = open(path("/var/mdm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    g_up_mdm.dlPolicyHour = 6;
    tarnel_save();
    // Closing the descriptor gives the lock up. It must happen before stored_cfg, which takes the
    // same lock to read the store.
    close(fd);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "failed to get lock, ret=9005", "tarnel_save"));
    EXPECT_EQ(g_up_mdm.dlPolicyHour, 6u);
    EXPECT_EQ(stored_cfg().dlPolicyHour, 2u);
    EXPECT_FALSE(exists(TARNEL_CRON_FILE));
    EXPECT_EQ(g_up_conf.dlPolicyDelay, 4242u);
}

// Gateways that save at the same second must still spread over the window.
TEST_F(ConfigSave, DelaysDifferBetweenSavesOfOneSecond)
{
    std::set<uint32_t> delays;
    for (int i = 0; i < 6; ++i) {
        // Alternating between 4 and 5, from a loaded hour of 2, makes every save a change of
        // window, without which no new delay would be chosen.
        g_up_mdm.dlPolicyHour = static_cast<uint32_t>(i % 2 == 0 ? 4 : 5);
        tarnel_save();
        delays.insert(g_up_conf.dlPolicyDelay);
    }
    // Two delays may coincide by chance, so the test only asks that the six are not all the same.
    EXPECT_GE(delays.size(), 2u);
}

// An address from remote management and policy texts with shell syntax run nothing.
class Injection : public GatewayRoot
{
  protected:
    // Runs the crontab line's command as crond would, with the script replaced by one that
    // records its arguments; returns them one a line.
    std::string run_cron_command(const std::string &line)
    {
        // Cuts off the schedule by its length, so the caller must first have checked that the line
        // begins with exactly this text.
        std::string cmd = line.substr(std::string("0 7 * * * ").size());
        const size_t sp = cmd.find(' ');
        EXPECT_NE(sp, std::string::npos);
        const std::string script = cmd.substr(0, sp);
        EXPECT_GE(script.size(), strlen(TARNEL_DL_SCRIPT));
        // Only the end of the path is compared, as a directory may stand before the script's name.
        EXPECT_EQ(script.compare(script.size() - strlen(TARNEL_DL_SCRIPT), std::string::npos,
                                 TARNEL_DL_SCRIPT),
                  0)
            << script;
        const std::string fake = path("/fake_dl_policy.sh");
        write_file("/fake_dl_policy.sh",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$0.args\"\n");
        chmod(fake.c_str(), 0755);
        // Everything after the script's path is kept byte for byte, so the shell below meets the
        // quoting just as the save wrote it.
        cmd = fake + cmd.substr(sp);
        // The trailing '&' backgrounds the script; wait for it by running the line and then
        // `wait` in the same shell.
        const std::string sh = "sh -c 'eval \"$0\"; wait' \"$CMD\"";
        // Going through the environment spares the command a further layer of quoting: the outer
        // shell hands it over as one word, the inner one receives it as $0, and eval parses it
        // once.
        setenv("CMD", cmd.c_str(), 1);
        EXPECT_EQ(system(sh.c_str()), 0);
        unsetenv("CMD");
        return read_file("/fake_dl_policy.sh.args");
    }
};

// The addresses try a closing quote, command substitution, double quotes with shell operators, a
// line feed that would start a crontab entry of its own, and a carriage return.
TEST_F(Injection, PolicyAddressReachesTheScriptAsOneWord)
{
    const char *urls[] = {
        "http://h/a';touch canary;'b/policy.conf",
        "http://h/$(touch canary)/`touch canary`/policy.conf",
        "http://h/\"x\";touch canary;\\|&>canary <policy.conf",
        "http://h/x\n* * * * * touch canary\n/policy.conf",
        "http://h/x\r0 * * * * touch canary;policy.conf",
    };
    write_mdm();
    ASSERT_EQ(tarnel_init(), 0);
    for (const char *url : urls) {
        unlink(path(TARNEL_CRON_FILE).c_str());
        cmsUtl_strncpy(g_up_mdm.policyUrl, url, sizeof g_up_mdm.policyUrl);
        // Two saves, so that the hour changes to 7 whatever it was.
        g_up_mdm.dlPolicyHour = 9;
        tarnel_save();
        // Discards the line for hour 9, leaving the one for hour 7 that run_cron_command expects.
        unlink(path(TARNEL_CRON_FILE).c_str());
        g_up_mdm.dlPolicyHour = 7;
        tarnel_save();
        const auto lines = cron_lines();
        // An address whose line feed got through unencoded would show up here as additional lines.
        ASSERT_EQ(lines.size(), 1u) << url;
        ASSERT_EQ(lines[0].rfind("0 7 * * * ", 0), 0u) << lines[0];
        const std::string args = run_cron_command(lines[0]);
        // SetUp made the root the working directory, so a "touch canary" that ran would leave its
        // file there.
        EXPECT_FALSE(exists("/canary")) << url;
        const std::string want = "-d\n" + std::to_string(g_up_conf.dlPolicyDelay) + "\n-a\n";
        EXPECT_EQ(args.rfind(want, 0), 0u) << args;
        // Characters that cannot stand in a crontab line may be encoded; nothing else changes.
        if (strchr(url, '\n') == nullptr && strchr(url, '\r') == nullptr) {
            // The fake script prints one argument a line, so an address split into several words
            // would not compare equal.
            EXPECT_EQ(args, want + url + "\n");
        }
    }
}

TEST_F(Injection, PolicyTextsReachTheStateFileUnchanged)
{
    write_mdm();
    ASSERT_EQ(tarnel_init(), 0);
    const char *texts[] = {"';touch canary'", "$(touch canary)", "`touch canary`", "a\"b\\c|d&e>f"};
    for (const char *t : texts) {
        cmsUtl_strncpy(g_policy_file.fwCSVersion, t, sizeof g_policy_file.fwCSVersion);
        cmsUtl_strncpy(g_policy_file.fwINVersion, t, sizeof g_policy_file.fwINVersion);
        tarnel_set_state(STATE_WAIT_DL);
        // The file shows the state as a number, 2 for STATE_WAIT_DL, and both texts exactly as
        // they were given, with no quoting or escaping added.
        EXPECT_EQ(read_file(TARNEL_STATE_FILE),
                  std::string("state=2 csver=") + t + " inver=" + t + "\n");
        EXPECT_FALSE(exists("/canary")) << t;
    }
    // In the last text, ">f" would create this file if a shell ever read it.
    EXPECT_FALSE(exists("/f"));
}

} // namespace
