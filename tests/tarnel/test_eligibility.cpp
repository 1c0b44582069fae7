// The upgrade decision on small policy files, the state file, the board identifier and the MAC
// range.
#include "decision_fixture.h"
#include "paths.h"
#include "tarnel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>

using decision_test::GatewayRoot;
using decision_test::logged;

namespace
{

// The settings expected after a run. The defaults describe a device whose settings the policy left
// alone, so a table row without `after` asserts that nothing was changed.
struct settings {
    uint8_t autoEnable = 1;
    uint8_t forceUpEnable = 1;
    uint8_t onlineEnable = 0;
    uint32_t dlPolicyHour = 2;
    uint32_t dlPolicyDuration = 120;
    uint32_t checkHour = 3;
    uint32_t checkDuration = 120;
    uint32_t dlTimeout = 1800;
};

// Filled by position, so the order of the members matters. It differs from the defaults in the
// last value alone, the download timeout of 900 instead of 1800.
const settings kUpgradeConf = {1, 1, 0, 2, 120, 3, 120, 900}; // DLTIMEOUT=900 applied

// The cron file must not exist after the run.
constexpr int kNoCron = -1;
// The cron file is not looked at. Any value from 0 up is instead the hour that its one line must
// carry.
constexpr int kCronUnchecked = -2;

// One row of the table: the device before the run, the policy it gets and the expected outcome.
// Designated initialisers must follow the declaration order, so a new member has to go where
// existing rows can still name theirs in order. Members a row leaves out keep the defaults below,
// which describe an idle, synchronised device running 1234.
struct decision_case {
    const char *name;
    const char *fixture; // nullptr: no policy file
    const char *message; // nullptr: none required
    int result;
    int state;
    const char *state_file = nullptr; // nullptr: no state file
    settings after = {};
    // The message has to be logged at exactly this level. Rows whose message is a debug line
    // override it.
    int level = LOG_LEVEL_ERR;
    const char *reboot_type = nullptr; // rebootType afterwards, when given
    int cron_hour = kNoCron;
    // Device and run-time state before the run.
    const char *svn = "1234";
    int state_before = STATE_IDLE;
    const char *wait_act_ver = "";
    const char *auto_before = "1";
    const char *time_status = "Synchronized";
    const char *mac = "00:11:22:33:44:55";
    const char *boardid = "BRD-7";
    const char *model = "GWTEST1";
};

// State 2 is STATE_WAIT_DL, the state an accepted offer leads to.
const char *const kNew1235 = "state=2 csver=CS-1.2.35 inver=1235\n";
const char *const kBye = "device model not match, bye bye~";
// One message covers an equal version, a lower one and one that cannot be read as a decimal
// number. The last is refused even against a running version of 1.
const char *const kSame = "same/lower/unknown version, no need upgrade";
const char *const kNewFound = "new version found, need upgrade";
const char *const kMacMissing = "can not found base mac in policy file, no need upgrade";

// Most refusals end in state 1, whatever the state before. The exception is
// wait_act_same_as_offered, which stays in state 4 because the offered version is already waiting
// for its reboot. The rows reboot_missing and vercheck_missing return 0 yet reach state 2 and
// write the state file. AUTOENABLE=N ends the run only when it changes the stored value: with "0"
// already stored the same policy leads to an upgrade. The two long_model.conf rows show that a
// model name of 16 characters matches and one of 17 does not.
const decision_case kCases[] = {
    {.name = "no_policy_file",
     .fixture = nullptr,
     .message = "not found policy file",
     .result = 0,
     .state = 1},
    {.name = "other_model_only",
     .fixture = "other_model.conf",
     .message = kBye,
     .result = 0,
     .state = 1},
    {.name = "crlf_lines",
     .fixture = "crlf_header.conf",
     .message = "no need check version, force upgrade",
     .result = 1,
     .state = 2,
     .state_file = "state=2 csver=CS inver=1235\n"},
    {.name = "no_boardid",
     .fixture = "no_boardid.conf",
     .message = "no board id in policy file, bye bye~",
     .result = 0,
     .state = 1},
    {.name = "boardid_differs",
     .fixture = "upgrade.conf",
     .message = "board id not match, bye bye~",
     .result = 0,
     .state = 1,
     .boardid = "BRD-8"},
    {.name = "boardid_over_15",
     .fixture = "long_boardid.conf",
     .message = "no board id in policy file, bye bye~",
     .result = 0,
     .state = 1,
     .boardid = "BOARD-0123456789A"},
    {.name = "no_model_name",
     .fixture = "upgrade.conf",
     .message = "can not get modelName",
     .result = 0,
     .state = 1,
     .model = ""},
    {.name = "model_of_16_characters",
     .fixture = "long_model.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .model = "GWTEST-SIXTEEN16"},
    {.name = "model_over_16_characters",
     .fixture = "long_model.conf",
     .message = kBye,
     .result = 0,
     .state = 1,
     .model = "GWTEST-SEVENTEEN7"},
    {.name = "no_svn_info",
     .fixture = "upgrade.conf",
     .message = "open svn_info failed",
     .result = 0,
     .state = 1,
     .after = kUpgradeConf,
     .svn = nullptr},
    {.name = "no_fw_url",
     .fixture = "no_fwurl.conf",
     .message = "no version or fw url info in policy file",
     .result = 0,
     .state = 1},
    {.name = "newer_version",
     .fixture = "upgrade.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .after = kUpgradeConf,
     .svn = "  1234\nbuild 77"},
    {.name = "same_version",
     .fixture = "upgrade.conf",
     .message = kSame,
     .result = 0,
     .state = 1,
     .after = kUpgradeConf,
     .svn = "1235"},
    {.name = "lower_version_from_dl_fail",
     .fixture = "upgrade.conf",
     .message = kSame,
     .result = 0,
     .state = 1,
     .after = kUpgradeConf,
     .svn = "2000",
     .state_before = STATE_DL_FAIL},
    {.name = "newer_from_wait_dl",
     .fixture = "upgrade.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .after = kUpgradeConf,
     .state_before = STATE_WAIT_DL},
    {.name = "newer_from_dl_fail",
     .fixture = "upgrade.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .after = kUpgradeConf,
     .state_before = STATE_DL_FAIL},
    {.name = "newer_while_downloading",
     .fixture = "upgrade.conf",
     .message = "state:3, not normal state!!!!",
     .result = 0,
     .state = 1,
     .after = kUpgradeConf,
     .state_before = STATE_DOWNLOADING},
    {.name = "newer_while_rebooting",
     .fixture = "upgrade.conf",
     .message = "state:6, not normal state!!!!",
     .result = 0,
     .state = 1,
     .after = kUpgradeConf,
     .state_before = STATE_REBOOTING},
    {.name = "wait_act_same_as_offered",
     .fixture = "upgrade.conf",
     .message = "state:4, last upgraded ver:1235, ver in policy:1235, no need upgrade",
     .result = 0,
     .state = 4,
     .after = kUpgradeConf,
     .svn = "1200",
     .state_before = STATE_WAIT_ACT,
     .wait_act_ver = "1235"},
    {.name = "wait_act_older_than_offered",
     .fixture = "upgrade.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .after = kUpgradeConf,
     .svn = "1200",
     .state_before = STATE_WAIT_ACT,
     .wait_act_ver = "1234"},
    {.name = "fwinver_not_decimal",
     .fixture = "fwinver_hex.conf",
     .message = kSame,
     .result = 0,
     .state = 1,
     .svn = "1"},
    {.name = "fwinver_too_long",
     .fixture = "fwinver_long.conf",
     .message = "no version or fw url info in policy file",
     .result = 0,
     .state = 1},
    {.name = "vercheck_n_forces_older",
     .fixture = "vercheck_n.conf",
     .message = "no need check version, force upgrade",
     .result = 1,
     .state = 2,
     .state_file = "state=2 csver=CS-OLD inver=1000\n"},
    {.name = "reboot_missing",
     .fixture = "no_reboot.conf",
     .message = nullptr,
     .result = 0,
     .state = 2,
     .state_file = kNew1235},
    {.name = "vercheck_missing",
     .fixture = "no_vercheck.conf",
     .message = nullptr,
     .result = 0,
     .state = 2,
     .state_file = kNew1235,
     .reboot_type = "IM"},
    {.name = "reboot_im_unsynchronised",
     .fixture = "reboot_im.conf",
     .message = "SNTP not synchronized, change rebootType from IM to SL",
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .level = LOG_LEVEL_DEBUG,
     .reboot_type = "SL",
     .time_status = "Unsynchronized"},
    {.name = "reboot_im_synchronised",
     .fixture = "reboot_im.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .reboot_type = "IM"},
    {.name = "reboot_key_inside_the_url",
     .fixture = "reboot_in_url.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .reboot_type = "IM"},
    {.name = "autoenable_n_switches_off",
     .fixture = "autoenable_n.conf",
     .message = "disable auto upgrade function",
     .result = 0,
     .state = 1,
     .after = {0, 1, 0, 2, 120, 3, 120, 1800}},
    {.name = "autoenable_n_already_off",
     .fixture = "autoenable_n.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .after = {0, 1, 0, 2, 120, 3, 120, 1800},
     .auto_before = "0"},
    {.name = "autoenable_y_switches_on",
     .fixture = "autoenable_y.conf",
     .message = "enable auto upgrade function",
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .level = LOG_LEVEL_DEBUG,
     .cron_hour = kCronUnchecked,
     .auto_before = "0"},
    {.name = "settings_applied",
     .fixture = "settings.conf",
     .message = kSame,
     .result = 0,
     .state = 1,
     .after = {1, 0, 1, 5, 120, 23, 90, 7200},
     .cron_hour = 5},
    {.name = "settings_rejected_a",
     .fixture = "settings_rejected_a.conf",
     .message = kSame,
     .result = 0,
     .state = 1},
    {.name = "settings_rejected_b",
     .fixture = "settings_rejected_b.conf",
     .message = kSame,
     .result = 0,
     .state = 1},
    {.name = "settings_edges",
     .fixture = "settings_edges.conf",
     .message = kSame,
     .result = 0,
     .state = 1,
     .after = {1, 1, 0, 2, 120, 3, 60, 1800}},
    {.name = "mac_list_holds_device",
     .fixture = "maclist.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .mac = "00:11:22:AA:BB:CC"},
    {.name = "mac_list_lacks_device",
     .fixture = "maclist.conf",
     .message = kMacMissing,
     .result = 0,
     .state = 1},
    {.name = "mac_list_count_reaches",
     .fixture = "maclist_count2.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .mac = "00:11:22:AA:BB:CC"},
    {.name = "mac_list_count_ends",
     .fixture = "maclist_count2.conf",
     .message = kMacMissing,
     .result = 0,
     .state = 1},
    {.name = "mac_count_0_skips",
     .fixture = "maclist_count_0.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235},
    {.name = "mac_count_51_skips",
     .fixture = "maclist_count_51.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235},
    {.name = "mac_count_abc_skips",
     .fixture = "maclist_count_abc.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235},
    {.name = "mac_range_holds_device",
     .fixture = "macseg.conf",
     .message = "mac segment check pass",
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .level = LOG_LEVEL_DEBUG},
    {.name = "mac_range_lacks_device",
     .fixture = "macseg.conf",
     .message = "can not match mac segment in policy file, no need upgrade",
     .result = 0,
     .state = 1,
     .mac = "00:11:22:33:45:00"},
    {.name = "mac_range_short_start_skips",
     .fixture = "macseg_short.conf",
     .message = kNewFound,
     .result = 1,
     .state = 2,
     .state_file = kNew1235,
     .mac = "00:11:22:33:45:00"},
    {.name = "shell_syntax_in_versions",
     .fixture = "hostile_values.conf",
     .message = "no need check version, force upgrade",
     .result = 1,
     .state = 2,
     .state_file = "state=2 csver=';touch x;\"\\n inver=$(touch x)`y`\n"},
};

// Failure messages name the row instead of dumping its bytes.
void PrintTo(const decision_case &c, std::ostream *os)
{
    *os << c.name;
}

// Builds the device a row describes inside a fresh root, so that the test body contains just the
// run and its checks.
class DecisionTable : public GatewayRoot, public ::testing::WithParamInterface<decision_case>
{
  protected:
    // The order counts: the configuration is written before tarnel_init, and the state and waiting
    // version are set after it, so that nothing done during initialisation can replace them. The
    // assertions leave only this function on failure, so the caller has to check for a fatal
    // failure.
    void prepare(const decision_case &c)
    {
        write_mdm({{"deviceInfo.modelName", c.model},
                   {"device.baseMac", c.mac},
                   {"time.status", c.time_status},
                   {"autoUpgrade.autoEnable", c.auto_before}});
        ASSERT_EQ(tarnel_init(), 0);
        g_up_conf.state = c.state_before;
        cmsUtl_strncpy(g_up_conf.wait_act_ver, c.wait_act_ver, sizeof g_up_conf.wait_act_ver);
        // A row with a null svn gets no version file at all, which is how the "open svn_info
        // failed" case arises.
        if (c.svn != nullptr)
            write_file(TARNEL_SVN_INFO, c.svn);
        write_file(TARNEL_BOARDID, c.boardid);
        // Present in every row, even without a policy file, so that its removal can be checked
        // each time.
        write_file(TARNEL_WGET_LOG, "wget output\n");
        if (c.fixture != nullptr) {
            const char *dir = getenv("GW_FIXTURES");
            // Without this check a missing variable would put a null pointer into a std::string,
            // which is undefined behaviour instead of a readable failure.
            ASSERT_NE(dir, nullptr);
            // The fixture is copied byte for byte, so the carriage returns of the CRLF case reach
            // the parser.
            std::ifstream in(std::string(dir) + "/policy/" + c.fixture, std::ios::binary);
            ASSERT_TRUE(in.good()) << c.fixture;
            std::stringstream ss;
            ss << in.rdbuf();
            write_file(TARNEL_POLICY_FILE, ss.str());
        }
        // Drops what initialisation logged. The expected message must come from the run under
        // test.
        decision_test::captured().clear();
    }
};

TEST_P(DecisionTable, Decides)
{
    const decision_case &c = GetParam();
    // Stops here if the preparation failed, because the checks below would then report misleading
    // differences.
    ASSERT_NO_FATAL_FAILURE(prepare(c));

    EXPECT_EQ(tarnel_parse_policy(), c.result);

    EXPECT_EQ(g_up_conf.state, c.state);
    if (c.message != nullptr) {
        // The message is matched together with its level and the function that logged it, so the
        // same text from elsewhere does not count.
        EXPECT_TRUE(logged(c.level, c.message, "tarnel_parse_policy")) << c.message;
    }
    if (c.state_file != nullptr) {
        EXPECT_EQ(read_file(TARNEL_STATE_FILE), c.state_file);
    } else {
        // A refused offer must not leave a state file. If there is one, its content is printed to
        // show which state was set.
        EXPECT_FALSE(exists(TARNEL_STATE_FILE)) << read_file(TARNEL_STATE_FILE);
    }
    if (c.reboot_type != nullptr) {
        EXPECT_STREQ(g_policy_file.rebootType, c.reboot_type);
    }

    // Checked for refused offers as well: settings.conf offers no newer version, yet its settings
    // must be in force afterwards.
    const settings &s = c.after;
    EXPECT_EQ(g_up_mdm.autoEnable, s.autoEnable);
    EXPECT_EQ(g_up_mdm.forceUpEnable, s.forceUpEnable);
    EXPECT_EQ(g_up_mdm.onlineEnable, s.onlineEnable);
    EXPECT_EQ(g_up_mdm.dlPolicyHour, s.dlPolicyHour);
    EXPECT_EQ(g_up_mdm.dlPolicyDuration, s.dlPolicyDuration);
    EXPECT_EQ(g_up_mdm.checkHour, s.checkHour);
    EXPECT_EQ(g_up_mdm.checkDuration, s.checkDuration);
    EXPECT_EQ(g_dl_timeout, s.dlTimeout);
    // What was applied is also what the store holds.
    const AutoUpgradeCfgObject stored = stored_cfg();
    // Read back from the store, not from the globals. For settings.conf these four are expected as
    // 0, 1, 5 and 90.
    EXPECT_EQ(stored.forceUpEnable, s.forceUpEnable);
    EXPECT_EQ(stored.onlineEnable, s.onlineEnable);
    EXPECT_EQ(stored.dlPolicyHour, s.dlPolicyHour);
    EXPECT_EQ(stored.checkDuration, s.checkDuration);

    // Three cases: with kNoCron the file must be absent, with an hour it must hold exactly one
    // line, and with kCronUnchecked neither branch is taken.
    if (c.cron_hour == kNoCron) {
        EXPECT_FALSE(exists(TARNEL_CRON_FILE)) << read_file(TARNEL_CRON_FILE);
    } else if (c.cron_hour >= 0) {
        const auto lines = cron_lines();
        ASSERT_EQ(lines.size(), 1u);
        // For hour 5 the line has to start with "0 5 * * * ", minute 0 of that hour on every day.
        // Only the prefix is compared, since the command follows it.
        EXPECT_EQ(lines[0].rfind("0 " + std::to_string(c.cron_hour) + " * * * ", 0), 0u)
            << lines[0];
    }

    // Both files are used up whatever the verdict, so a later run cannot decide on an old policy.
    EXPECT_FALSE(exists(TARNEL_POLICY_FILE));
    EXPECT_FALSE(exists(TARNEL_WGET_LOG));
    EXPECT_FALSE(exists("/x")) << "a policy text ran as a command";
}

INSTANTIATE_TEST_SUITE_P(Policy, DecisionTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<decision_case> &info) {
                             // The row name becomes part of the test name. GoogleTest wants these
                             // unique and made of letters, digits and underscores, so names in the
                             // table have to keep to that.
                             return std::string(info.param.name);
                         });

// Every field takes a value of up to its width minus one characters whole and refuses a longer
// one: nothing cut is ever used.
TEST_F(GatewayRoot, EveryFieldTakesItsWidthAndRefusesMore)
{
    // The width counts the terminator: a field of 8 takes 7 characters. The pointers lead into the
    // global policy structure, so the same table serves to check both runs.
    struct {
        const char *key;
        const char *field;
        size_t width;
    } fields[] = {
        {"AUTOENABLE", g_policy_file.autoEnable, 8},
        {"FORCEUPENABLE", g_policy_file.forceUpEnable, 8},
        {"ONLINEENABLE", g_policy_file.onlineEnable, 8},
        {"VERCHECK", g_policy_file.checkVerEn, 8},
        {"FWINVER", g_policy_file.fwINVersion, 16},
        {"FWCSVER", g_policy_file.fwCSVersion, 16},
        {"FWURL", g_policy_file.fwUrl, 128},
        {"RBHOUR", g_policy_file.rebootHour, 8},
        {"DLPOLICYHOUR", g_policy_file.dlPolicyHour, 8},
        {"DLPOLICYDURATION", g_policy_file.dlPolicyDuration, 8},
        {"CHECKHOUR", g_policy_file.checkHour, 8},
        {"CHECKDURATION", g_policy_file.checkDuration, 8},
        {"DLTIMEOUT", g_policy_file.dlTimeout, 8},
        {"REBOOT", g_policy_file.rebootType, 8},
        {"MACSEGCHECK", g_policy_file.macSegCheck, 8},
        {"MACSEGSTART", g_policy_file.macSegStart, 24},
        {"MACSEGEND", g_policy_file.macSegEnd, 24},
        {"MACCHECK", g_policy_file.checkMacEn, 8},
        {"MACCOUNT", g_policy_file.macCount, 8},
    };
    // Each key's value repeats its own digit, so that a field filled from the wrong line shows;
    // the offered version (all 4s) stays above the running one.
    auto policy = [&](size_t extra) {
        // FWINVER is entry 4 and FWCSVER entry 5, so with extra 0 they become fifteen 4s and
        // fifteen 5s, as the state file shows further down. After ten entries the digits start
        // again: CHECKHOUR, entry 10, is filled with 0s like AUTOENABLE.
        std::string text = "[GWTEST1]\nBOARDID=BRD-7\n";
        for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
            text += std::string(fields[i].key) + "=" +
                    std::string(fields[i].width - 1 + extra, static_cast<char>('0' + i % 10)) +
                    "\n";
        return text;
    };
    ASSERT_NO_FATAL_FAILURE(write_mdm());
    ASSERT_EQ(tarnel_init(), 0);
    write_file(TARNEL_SVN_INFO, "1234");
    write_file(TARNEL_BOARDID, "BRD-7");
    write_file(TARNEL_POLICY_FILE, policy(0));
    // The MACCOUNT line's value does not match a MAC list line; the list check is off anyway
    // (MACCHECK is not "Y"), and so is the range check.
    EXPECT_EQ(tarnel_parse_policy(), 1);
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        // Comparing whole strings checks the length too, so a value cut by one character would
        // fail as surely as a wrong digit.
        EXPECT_EQ(std::string(fields[i].field),
                  std::string(fields[i].width - 1, static_cast<char>('0' + i % 10)))
            << fields[i].key;
    }
    EXPECT_EQ(read_file(TARNEL_STATE_FILE),
              "state=2 csver=555555555555555 inver=444444444444444\n");

    // One character more: every field is refused, and so is the offer.
    write_file(TARNEL_POLICY_FILE, policy(1));
    // Only lines of the second run may count for the refusals checked below.
    decision_test::captured().clear();
    EXPECT_EQ(tarnel_parse_policy(), 0);
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        // The fields were full after the first run, so an empty one also shows that the earlier
        // value does not survive a refused line.
        EXPECT_STREQ(fields[i].field, "") << fields[i].key;
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, std::string(fields[i].key) + " value longer than " +
                                              std::to_string(fields[i].width - 1) +
                                              " characters, ignored"))
            << fields[i].key;
    }
    // Version and URL are among the refused fields, and without them there is no offer left to
    // judge.
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "no version or fw url info in policy file"));
}

// The verdict that a manual upgrade follows: accepted only for an eligible device and an
// acceptable offer; a run that finds no policy file leaves the last verdict.
TEST_F(GatewayRoot, VerdictOnTheOffer)
{
    // The order of the rows matters. A row without a policy file expects the verdict of the row
    // before it: the second keeps the acceptance, the sixth keeps the refusal for the other model.
    struct {
        const char *fixture; // nullptr: no policy file this time
        const char *svn;
        bool accepted;
        const char *verdict;
    } runs[] = {
        {"upgrade.conf", "1234", true, ""},
        {nullptr, "1234", true, ""},
        {"upgrade.conf", "1235", false, "same/lower/unknown version, no need upgrade"},
        {"vercheck_n.conf", "1234", true, ""},
        {"other_model.conf", "1234", false, "device model not match, bye bye~"},
        {nullptr, "1234", false, "device model not match, bye bye~"},
        // Without REBOOT no download is planned; by hand only a newer offer.
        {"no_reboot.conf", "1234", true, ""},
        {"no_reboot.conf", "1300", false, "same/lower/unknown version, no need upgrade"},
        {"maclist.conf", "1234", false, "can not found base mac in policy file, no need upgrade"},
    };
    // This address is not on the list in maclist.conf, which is what the last row relies on. The
    // earlier rows are decided without it.
    ASSERT_NO_FATAL_FAILURE(write_mdm({{"device.baseMac", "00:11:22:33:44:99"}}));
    ASSERT_EQ(tarnel_init(), 0);
    write_file(TARNEL_BOARDID, "BRD-7");
    const char *dir = getenv("GW_FIXTURES");
    ASSERT_NE(dir, nullptr);
    for (const auto &r : runs) {
        SCOPED_TRACE(r.fixture != nullptr ? r.fixture : "no policy file");
        write_file(TARNEL_SVN_INFO, r.svn);
        // An accepted row moves the state on, and the state has a say in the decision, so each row
        // starts idle again.
        g_up_conf.state = STATE_IDLE;
        if (r.fixture != nullptr) {
            std::ifstream in(std::string(dir) + "/policy/" + r.fixture, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            write_file(TARNEL_POLICY_FILE, ss.str());
        }
        // The return value is left out on purpose: for no_reboot.conf the run returns 0, as no
        // download is planned, while the offer itself counts as accepted. The two globals carry
        // the verdict.
        tarnel_parse_policy();
        EXPECT_EQ(g_offer_accepted, r.accepted);
        EXPECT_STREQ(g_offer_verdict, r.verdict);
    }
}

// Another holder of the configuration lock ends the run; the fetched file is consumed anyway.
TEST_F(GatewayRoot, LockHeldElsewhereEndsTheRun)
{
    ASSERT_NO_FATAL_FAILURE(write_mdm());
    ASSERT_EQ(tarnel_init(), 0);
    write_file(TARNEL_POLICY_FILE, "[GWTEST1]\nBOARDID=BRD-7\n");
    write_file(TARNEL_WGET_LOG, "log\n");
    // A separate open gives its own file description, and flock treats two of those as rivals even
    // within one process, so no second process is needed. O_CLOEXEC keeps a command started during
    // the run from inheriting the descriptor and with it the lock.
    const int fd = open(path("/var/mdm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(tarnel_parse_policy(), 0);
    // Closing the only descriptor also releases the lock.
    close(fd);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "failed to get lock, ret=9005", "tarnel_parse_policy"));
    // The run ends before any decision, so the state is untouched and no state file appears,
    // although both fetched files are removed.
    EXPECT_EQ(g_up_conf.state, STATE_IDLE);
    EXPECT_FALSE(exists(TARNEL_POLICY_FILE));
    EXPECT_FALSE(exists(TARNEL_WGET_LOG));
    EXPECT_FALSE(exists(TARNEL_STATE_FILE));
}

using StateFile = GatewayRoot;

// The state in memory changes in every row. Only the file depends on both versions being present.
TEST_F(StateFile, WrittenOnlyWithBothVersions)
{
    struct {
        const char *cs;
        const char *in;
        bool written;
    } cases[] = {{"", "", false}, {"CS", "", false}, {"", "1235", false}, {"CS", "1235", true}};
    for (const auto &c : cases) {
        // Removes what an earlier row may have written, so that existence afterwards speaks for
        // this row alone.
        unlink(path(TARNEL_STATE_FILE).c_str());
        cmsUtl_strncpy(g_policy_file.fwCSVersion, c.cs, sizeof g_policy_file.fwCSVersion);
        cmsUtl_strncpy(g_policy_file.fwINVersion, c.in, sizeof g_policy_file.fwINVersion);
        tarnel_set_state(STATE_DL_FAIL);
        EXPECT_EQ(g_up_conf.state, STATE_DL_FAIL);
        EXPECT_EQ(exists(TARNEL_STATE_FILE), c.written) << c.cs << "/" << c.in;
    }
    // Left by the last row, the one with both versions. State 5 is STATE_DL_FAIL.
    EXPECT_EQ(read_file(TARNEL_STATE_FILE), "state=5 csver=CS inver=1235\n");
}

TEST_F(StateFile, WaitingVersionAddedInStateFourAndTakenLiterally)
{
    // Quotes, a semicolon and, in the waiting version, backticks and a command substitution: each
    // would change a shell command if it were pasted in unquoted. In the file they must appear
    // exactly as given.
    cmsUtl_strncpy(g_policy_file.fwCSVersion, "CS 'a' \"b\"", sizeof g_policy_file.fwCSVersion);
    cmsUtl_strncpy(g_policy_file.fwINVersion, "1300;touch x", sizeof g_policy_file.fwINVersion);
    // All 16 bytes used, no terminator: the line must stop at the field's end.
    memcpy(g_up_conf.wait_act_ver, "`touch x`$(id)\\\\", 16);
    tarnel_set_state(STATE_WAIT_ACT);
    EXPECT_EQ(read_file(TARNEL_STATE_FILE),
              "state=4 csver=CS 'a' \"b\" inver=1300;touch x lastver=`touch x`$(id)\\\\\n");
    EXPECT_FALSE(exists("/x"));
    // The waiting version is still in its field, but a state other than 4 has to leave lastver out
    // of the line.
    tarnel_set_state(STATE_WAIT_DL);
    EXPECT_EQ(read_file(TARNEL_STATE_FILE), "state=2 csver=CS 'a' \"b\" inver=1300;touch x\n");
}

using BoardId = GatewayRoot;

TEST_F(BoardId, FirstLineOfTheFile)
{
    // Trailing blanks, tabs and line ends are dropped, while the blank inside "BRD 7" stays. Of
    // the 31 digits the first 22 are kept. An empty or missing file leaves the caller's buffer as
    // it was, which the word "keep" makes visible.
    struct {
        const char *content; // nullptr: no file
        const char *expect;
    } cases[] = {
        {"BRD-7", "BRD-7"},
        {"BRD-7\nsecond line\n", "BRD-7"},
        {"BRD-7 \t\r\n", "BRD-7"},
        {"BRD 7\n", "BRD 7"},
        {"0123456789012345678901234567890", "0123456789012345678901"},
        {"", "keep"},
        {nullptr, "keep"},
    };
    for (const auto &c : cases) {
        unlink(path(TARNEL_BOARDID).c_str());
        if (c.content != nullptr)
            write_file(TARNEL_BOARDID, c.content);
        // The function is given no size, so the caller must provide enough room: 22 characters and
        // the terminator fit into these 24 bytes. Declared inside the loop, the buffer starts from
        // "keep" in every row.
        char out[24] = "keep";
        tarnel_get_boardid(out);
        EXPECT_STREQ(out, c.expect);
    }
    // The path stands in single quotes, so the shell takes it as one word.
    EXPECT_TRUE(logged(LOG_LEVEL_DEBUG, "cmd=cat '" + path(TARNEL_BOARDID) + "'"));
}

// Shell syntax in the root directory itself must not change what the commands do.
class HostileRoot : public TempRoot
{
  protected:
    // The single quote in the name matters most: it would end a plainly quoted path, after which
    // the shell would run the substitution and the backticks. Quoting must therefore escape quotes
    // within the path too.
    HostileRoot() : TempRoot("tarnel dec'$(touch x)`y`-") {}

    void TearDown() override
    {
        // The test fills global policy fields and sets the state, so these are reset here before
        // the root goes away and cannot leak into the next test.
        reset_tarnel_globals();
        TempRoot::TearDown();
    }
};

TEST_F(HostileRoot, CommandsTakeThePathsLiterally)
{
    make_dirs({"/var", "/proc", "/proc/nvram"});
    // A fatal failure inside the helper returns from the helper alone. Without the directories the
    // writes below would fail for an unrelated reason.
    ASSERT_FALSE(HasFatalFailure());
    {
        std::ofstream(root + TARNEL_BOARDID) << "BRD-9";
    }
    char out[24] = {0};
    tarnel_get_boardid(out);
    // Reading the identifier runs a command on the path, so getting the right text back shows that
    // the path arrived whole.
    EXPECT_STREQ(out, "BRD-9");
    cmsUtl_strncpy(g_policy_file.fwCSVersion, "CS", sizeof g_policy_file.fwCSVersion);
    cmsUtl_strncpy(g_policy_file.fwINVersion, "1", sizeof g_policy_file.fwINVersion);
    tarnel_set_state(STATE_WAIT_DL);
    std::ifstream in(root + TARNEL_STATE_FILE);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "state=2 csver=CS inver=1");
    // Checked relative to the working directory, where a touch run by the shell would have put the
    // file.
    EXPECT_NE(access("x", F_OK), 0);
}

// Addresses written with two digits per byte sort as text in the same order as their numbers,
// because 0 to 9 come before A to F in ASCII. Both ends belong to the range. Ignoring case, A9
// stays below a start of aa since 9 sorts before A, while BB lies above it. With the short bounds
// 00:11 and 00:12 only the first five characters count: equal to the start and below the end, so
// the address is inside.
TEST(MacSegment, ByteOrderOfTheTexts)
{
    struct {
        const char *mac;
        const char *start;
        const char *end;
        int expect;
    } cases[] = {
        {"00:11:22:33:44:55", "00:11:22:33:44:00", "00:11:22:33:44:FF", 1},
        {"00:11:22:33:45:00", "00:11:22:33:44:00", "00:11:22:33:44:FF", 0},
        {"00:11:22:33:43:FF", "00:11:22:33:44:00", "00:11:22:33:44:FF", 0},
        {"00:11:22:33:44:00", "00:11:22:33:44:00", "00:11:22:33:44:FF", 1},
        {"00:11:22:33:44:FF", "00:11:22:33:44:00", "00:11:22:33:44:FF", 1},
        {"00:11:22:33:44:55", "00:11:22:33:44:55", "00:11:22:33:44:55", 1},
        // Hexadecimal digits compare without case.
        {"00:11:22:33:44:FA", "00:11:22:33:44:00", "00:11:22:33:44:ff", 1},
        {"00:11:22:33:44:BB", "00:11:22:33:44:aa", "00:11:22:33:44:FF", 1},
        {"00:11:22:33:44:A9", "00:11:22:33:44:aa", "00:11:22:33:44:FF", 0},
        {"00:11:22:33:44:bb", "00:11:22:33:44:AA", "00:11:22:33:44:CC", 1},
        {"FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00", "00:11:22:33:44:ff", 0},
        // Swapped ends hold no address.
        {"00:11:22:33:44:55", "00:11:22:33:44:FF", "00:11:22:33:44:00", 0},
        // Short bounds are compared up to their end, never past it.
        {"00:11:22:33:44:55", "00:11", "00:12", 1},
        {"00:11:22:33:44:55", "", "", 0},
        {nullptr, "00:11:22:33:44:00", "00:11:22:33:44:FF", 0},
        {"00:11:22:33:44:55", nullptr, "00:11:22:33:44:FF", 0},
        {"00:11:22:33:44:55", "00:11:22:33:44:00", nullptr, 0},
    };
    for (const auto &c : cases) {
        // A null address or bound is a valid call and gives 0. The failure text replaces null
        // pointers by a word because streaming a null character pointer is undefined.
        EXPECT_EQ(mac_in_segment(c.mac, c.start, c.end), c.expect)
            << (c.mac ? c.mac : "(null)") << " in " << (c.start ? c.start : "(null)") << " .. "
            << (c.end ? c.end : "(null)");
    }
}

} // namespace
