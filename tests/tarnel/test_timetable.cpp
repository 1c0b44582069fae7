// Timer moments, crontab lines, the stop of the plan and the diagnostic dump, on a clock that
// the tests set to any date.
#include "clock.h"
#include "decision_fixture.h"

#include <set>

using decision_test::at;
using decision_test::logged;
using decision_test::pending;

namespace
{

// Prints the fields as they are stored, without normalising them, so a moment that was left with,
// say, hour 24 would not match the expected text.
std::string show(const struct tm &t)
{
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// The ms left on the handler's timer, or 0 when it has none. The callers expect delays far above
// their 2-second tolerance, so a missing timer fails their check.
UINT32 remaining(CmsEventHandler handler)
{
    UINT32 ms = 0;
    if (cmsTmr_getTimeRemaining(tmrHandle, handler, nullptr, &ms) != CMSRET_SUCCESS)
        return 0;
    return ms;
}

class Timetable : public decision_test::UtcGatewayRoot
{
  protected:
    void SetUp() override
    {
        UtcGatewayRoot::SetUp();
        start_plan();
        g_up_mdm.dlPolicyDuration = 120;
    }

    std::string script() const { return path(TARNEL_DL_SCRIPT); }
};

// One call of tarnel_calc_timer_delay and the moment it must store. The kind picks the field that
// receives it: 1 is checkPolicyTime, 2 is dlFwTime, 3 is rebootTime.
struct moment_case {
    const char *name;
    const char *now;
    uint32_t hour;
    int forceNextDay;
    uint32_t offset;
    int kind;
    const char *expected;
};

// The dated timers: today or tomorrow, offsets past midnight, month and year ends.
TEST_F(Timetable, MomentsOfTheDatedTimers)
{
    // The hour alone picks the day, and the offset is added afterwards. At 02:10 with hour 2 and
    // offset 1000, 02:16:40 is still ahead today, yet the moment is tomorrow's. An hour that has
    // just been reached counts as past: 04:00:00 with hour 4 gives the next day. Running past
    // midnight and forcing the next day move the date once between them, not twice: hour 23 plus
    // 5060 s (1:24:20) is 00:24:20 on the day after the current one, with or without forceNextDay.
    const moment_case cases[] = {
        {"offset past midnight", "2026-06-15 10:00:00", 23, 0, 5060, 1, "2026-06-16 00:24:20"},
        {"forced next day", "2026-06-16 00:24:20", 23, 1, 5060, 1, "2026-06-17 00:24:20"},
        {"reboot a minute ahead", "2026-06-15 03:59:00", 4, 0, 0, 3, "2026-06-15 04:00:00"},
        {"reboot hour reached", "2026-06-15 04:00:00", 4, 0, 0, 3, "2026-06-16 04:00:00"},
        {"offset exactly an hour", "2026-06-15 10:00:00", 23, 0, 3600, 1, "2026-06-16 00:00:00"},
        {"offset exactly an hour early", "2026-06-15 01:00:00", 5, 0, 3600, 1,
         "2026-06-15 06:00:00"},
        {"offset under an hour", "2026-06-15 01:00:00", 2, 0, 1000, 1, "2026-06-15 02:16:40"},
        {"plan built after the hour", "2026-06-15 02:10:00", 2, 0, 1000, 1, "2026-06-16 02:16:40"},
        {"offset of hours", "2026-06-15 01:00:00", 2, 0, 7384, 1, "2026-06-15 04:03:04"},
        {"month end", "2026-04-30 23:30:00", 4, 0, 0, 3, "2026-05-01 04:00:00"},
        {"year end", "2026-12-31 10:00:00", 4, 0, 0, 3, "2027-01-01 04:00:00"},
        {"year end forced", "2026-12-31 01:00:00", 4, 1, 0, 3, "2027-01-01 04:00:00"},
        {"leap day", "2028-02-28 05:00:00", 4, 0, 0, 3, "2028-02-29 04:00:00"},
        {"no leap day", "2027-02-28 05:00:00", 4, 0, 0, 3, "2027-03-01 04:00:00"},
        {"kind 3 ignores the offset", "2026-06-15 01:00:00", 4, 0, 5000, 3, "2026-06-15 04:00:00"},
        // A 32-bit time_t ends at 2038-01-19 03:14:07 UTC.
        {"across the end of 32-bit time", "2038-01-19 02:00:00", 4, 0, 0, 3, "2038-01-19 04:00:00"},
        {"past 2038", "2039-06-15 01:00:00", 2, 0, 7384, 1, "2039-06-15 04:03:04"},
    };
    for (const moment_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarnel_clock_set(at(c.now));
        decision_test::captured().clear();
        // Not a whole number of seconds, so it can equal none of the expected delays and a call
        // that leaves the output alone is noticed.
        uint32_t ms = 12345;
        tarnel_calc_timer_delay(c.hour, 0, c.forceNextDay, c.offset, c.kind, &ms);
        time_t expected = at(c.expected);
        // The delay must be exact to the second, which works only because the clock is set and
        // does not run on. The longest one here is 27 hours, or 97,200,000 ms, well within 32
        // bits.
        EXPECT_EQ(ms, static_cast<uint32_t>(expected - at(c.now)) * 1000u);
        const struct tm &stored = c.kind == 1 ? g_up_conf.checkPolicyTime : g_up_conf.rebootTime;
        EXPECT_EQ(show(stored), c.expected);
        // The log line repeats the delay in seconds and the moment. From 10:00:00 to 00:24:20 the
        // next day it reads "delay 51860s, 2026-06-16 00:24:20", as 14 h 24 min 20 s are 51860 s.
        char line[128];
        snprintf(line, sizeof line, "create %s timer, delay %us, %.4s-%.2s-%.2s %s",
                 c.kind == 1 ? "check policy" : "reboot", ms / 1000, c.expected, c.expected + 5,
                 c.expected + 8, c.expected + 11);
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, line)) << line;
    }
}

TEST_F(Timetable, UnknownKindStoresAndLogsNothing)
{
    tarnel_clock_set(at("2026-06-15 01:00:00"));
    // One copy serves for all three moments below, so the check relies on the fixture leaving them
    // equal.
    struct tm before = g_up_conf.checkPolicyTime;
    uint32_t ms = 0;
    tarnel_calc_timer_delay(4, 0, 0, 0, 7, &ms);
    // The delay is still worked out for an unknown kind, here 01:00 to 04:00; only the storing and
    // the log line depend on the kind.
    EXPECT_EQ(ms, 3u * 3600u * 1000u);
    EXPECT_EQ(show(g_up_conf.checkPolicyTime), show(before));
    EXPECT_EQ(show(g_up_conf.rebootTime), show(before));
    EXPECT_EQ(show(g_up_conf.dlFwTime), show(before));
    EXPECT_TRUE(decision_test::captured().empty()) << decision_test::dump_log();
}

// A moment past a change to summer time keeps its wall-clock hour.
TEST_F(Timetable, MomentAcrossDaylightSavingChange)
{
    // The zone has to change before the next date is converted, as the clock and the expected
    // moment are both meant in Berlin time. By the wall clock 10:00 to 04:00 is 18 hours, but
    // 02:00 to 03:00 does not exist that night, so 17 hours pass.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    tarnel_clock_set(at("2026-03-28 10:00:00"));
    uint32_t ms = 0;
    tarnel_calc_timer_delay(4, 0, 0, 0, 3, &ms);
    EXPECT_EQ(show(g_up_conf.rebootTime), "2026-03-29 04:00:00");
    EXPECT_EQ(ms, 17u * 3600u * 1000u); // one hour of the night is skipped
}

// The firmware window: random moments, never closer than two minutes to its end.
TEST_F(Timetable, FirmwareMomentsStayInsideTheWindow)
{
    time_t now = at("2026-06-15 01:00:00");
    tarnel_clock_set(now);
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        uint32_t ms = 0;
        tarnel_calc_timer_delay(3, 60, 0, 0, 2, &ms);
        // Seconds after the window opens at 03:00, two hours from now. The arithmetic is unsigned:
        // a moment before 03:00 wraps to a huge number and fails the upper limit too, so one
        // comparison checks both ends.
        uint32_t into_window = ms / 1000 - 2 * 3600;
        // A window of 60 minutes has 3600 s; less the last 120 s that leaves 3480 possible
        // moments, 0 to 3479.
        ASSERT_LE(into_window, 3479u);
        // The stored moment and the returned delay must name the same second, since the timer uses
        // one and the diagnostic dump shows the other.
        ASSERT_EQ(mktime(&g_up_conf.dlFwTime), now + 2 * 3600 + into_window);
        seen.insert(into_window);
    }
    // 200 draws from 3480 values seldom repeat, so 100 different ones is a low bar that a fixed or
    // narrow choice still misses.
    EXPECT_GT(seen.size(), 100u) << "the moments do not spread over the window";

    // Past the window's opening hour the moment is tomorrow's.
    tarnel_clock_set(at("2026-06-15 03:30:00"));
    uint32_t ms = 0;
    tarnel_calc_timer_delay(3, 60, 0, 0, 2, &ms);
    EXPECT_EQ(g_up_conf.dlFwTime.tm_mday, 16);
    // The latest possible moment is 3479 s after 03:00, which is 03:57:59, so the hour is 3 for
    // every draw.
    EXPECT_EQ(g_up_conf.dlFwTime.tm_hour, 3);
}

// Years are written in full and days from 1, but months are counted from 0 as in tm_mon: {2026, 3,
// 30} is 30 April.
struct next_day_case {
    int year, mon, mday;
    int ex_mon, ex_mday;
};

TEST_F(Timetable, NextDay)
{
    const next_day_case cases[] = {
        {2000, 1, 28, 1, 29}, // divisible by 400: leap
        {2100, 1, 28, 2, 1},  // divisible by 100: not leap
        {2024, 1, 28, 1, 29},
        {2026, 1, 28, 2, 1},
        {2000, 1, 29, 2, 1},
        {2026, 3, 30, 4, 1},
        {2026, 4, 30, 4, 31},
        {2026, 0, 15, 0, 16},
        {2026, 11, 31, 12, 1}, // left for mktime to
                               // carry into January
        {2026, 12, 5, 12, 5},  // month index out of range: copied as it is
    };
    for (const next_day_case &c : cases) {
        struct tm from = {};
        // tm_year counts from 1900, so the leap year rule has to add that back. Applied to the
        // bare field, 2000 would be 100 and pass for a common year.
        from.tm_year = c.year - 1900;
        from.tm_mon = c.mon;
        from.tm_mday = c.mday;
        from.tm_hour = 7;
        struct tm to = {};
        next_day(&from, &to);
        EXPECT_EQ(to.tm_mon, c.ex_mon) << c.year << "-" << c.mon << "-" << c.mday;
        EXPECT_EQ(to.tm_mday, c.ex_mday) << c.year << "-" << c.mon << "-" << c.mday;
        // The year never moves, not even on 31 December: the result is month 12, day 1 of the same
        // year. A caller must run it through mktime() before it reads the month or the year.
        EXPECT_EQ(to.tm_year, from.tm_year);
        EXPECT_EQ(to.tm_hour, 7);
    }
}

// Normal timetable: one crontab line, its delay inside the policy window, the check one
// minute after the script's wait.
TEST_F(Timetable, NormalPlan)
{
    g_up_mdm.dlPolicyDuration = 60;
    time_t now = at("2026-06-15 01:00:00");
    tarnel_clock_set(now);
    std::set<uint32_t> delays;
    // Each round plans again over the crontab and timer of the round before. Finding one line
    // every time shows that the crontab is rewritten, not appended to.
    for (int i = 0; i < 100; ++i) {
        decision_test::captured().clear();
        tarnel_policy_timer(nullptr);
        std::vector<std::string> lines = cron_lines();
        ASSERT_EQ(lines.size(), 1u);
        unsigned delay = 0;
        char tail[256] = {0};
        // The expected line doubles as the sscanf format, so everything before the delay has to
        // match literally or nothing is converted. The script's path becomes part of the format
        // and must therefore hold no percent sign. The width 255 leaves room for the final zero in
        // tail.
        std::string head = "0 2 * * * " + script() + " -d %u -a %255[^\n]";
        ASSERT_EQ(sscanf(lines[0].c_str(), head.c_str(), &delay, tail), 2) << lines[0];
        EXPECT_STREQ(tail, "'http://127.0.0.1:1/ZDF/policy.conf' &");
        ASSERT_LE(delay, 3479u);
        EXPECT_EQ(g_up_conf.dlPolicyDelay, delay);
        // One hour to 02:00, then the script's own wait, then a minute for the download. With a
        // delay of 300 the check falls at 02:06:00.
        EXPECT_EQ(mktime(&g_up_conf.checkPolicyTime), now + 3600 + delay + 60);
        UINT32 ms = remaining(tarnel_check_policy_exist);
        // The timer already runs while the test reads it, so the remaining time gets a tolerance
        // of two seconds.
        EXPECT_NEAR(ms, (3600 + delay + 60) * 1000.0, 2000.0);
        char line[64];
        snprintf(line, sizeof line, "download policy at 02:00:00+delay %u sec", delay);
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, line)) << line;
        delays.insert(delay);
    }
    EXPECT_GT(delays.size(), 50u);
}

TEST_F(Timetable, PlanWhileDisabledOrWithoutCrontab)
{
    g_up_mdm.autoEnable = 0;
    tarnel_policy_timer(nullptr);
    EXPECT_TRUE(logged(LOG_LEVEL_DEBUG, "auto upgrade function is disabled, can not start timer"));
    EXPECT_FALSE(exists(TARNEL_CRON_FILE));
    EXPECT_FALSE(pending(tarnel_check_policy_exist));

    // The crontab cannot be written: no timer, the earlier delay stays.
    g_up_mdm.autoEnable = 1;
    g_up_conf.dlPolicyDelay = 77;
    // rmdir() succeeds only on an empty directory. With the directory gone the crontab cannot be
    // created, whatever rights the test runs with.
    ASSERT_EQ(rmdir(path(TARNEL_CRON_DIR).c_str()), 0);
    tarnel_policy_timer(nullptr);
    EXPECT_TRUE(logged(LOG_LEVEL_ERR, "Fail to open " + path(TARNEL_CRON_FILE)));
    EXPECT_FALSE(pending(tarnel_check_policy_exist));
    // 77 is a marker: the new delay may be stored only after the crontab has been written, so that
    // the two keep describing the same plan.
    EXPECT_EQ(g_up_conf.dlPolicyDelay, 77u);
}

// hour and min are the debug time; cron holds the minute and hour fields expected in the crontab,
// and check the moment of the policy check.
struct debug_case {
    const char *name;
    int hour, min;
    const char *now;
    const char *cron;
    const char *check;
};

// Debug timetable: the crontab five minutes before the debug time, the check at the minute
// after it, second 20.
TEST_F(Timetable, DebugPlan)
{
    // For 10:30 the crontab runs at 10:25, the script waits 20 s, and the check follows 60 s later
    // at 10:26:20. Taking off five minutes can borrow from the hour and from the day: 00:04
    // becomes 23:59, and its check lands at 00:00:20 on the next date.
    const debug_case cases[] = {
        {"same hour", 10, 30, "2026-06-15 09:00:00", "25 10", "2026-06-15 10:26:20"},
        {"previous hour", 10, 3, "2026-06-15 09:00:00", "58 9", "2026-06-15 09:59:20"},
        {"midnight", 0, 4, "2026-06-15 09:00:00", "59 23", "2026-06-16 00:00:20"},
        {"month end midnight", 0, 4, "2026-06-30 09:00:00", "59 23", "2026-07-01 00:00:20"},
        {"minute 5", 7, 5, "2026-06-15 06:00:00", "0 7", "2026-06-15 07:01:20"},
        // Already past today: the check is tomorrow's, not a negative delay.
        {"already past", 10, 3, "2026-06-15 10:30:00", "58 9", "2026-06-16 09:59:20"},
        {"past 2038", 10, 30, "2039-06-15 09:00:00", "25 10", "2039-06-15 10:26:20"},
    };
    for (const debug_case &c : cases) {
        SCOPED_TRACE(c.name);
        // All three overrides must be set for the debug plan to apply. The day does not choose the
        // date of the check: it stays 15 even in the row that ends on 1 July.
        g_debug_dl_fw_day = 15;
        g_debug_dl_fw_hour = c.hour;
        g_debug_dl_fw_min = c.min;
        tarnel_clock_set(at(c.now));
        decision_test::captured().clear();
        tarnel_policy_timer(nullptr);
        std::vector<std::string> lines = cron_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(c.cron) + " * * * " + script() +
                                " -d 20 -a 'http://127.0.0.1:1/ZDF/policy.conf' &\n");
        EXPECT_EQ(g_up_conf.dlPolicyDelay, 20u);
        EXPECT_EQ(show(g_up_conf.checkPolicyTime), c.check);
        uint32_t delay = static_cast<uint32_t>(at(c.check) - at(c.now));
        EXPECT_NEAR(remaining(tarnel_check_policy_exist), delay * 1000.0, 2000.0);
        char line[128];
        snprintf(line, sizeof line, "create check policy timer, dealy %us, %.4s-%.2s-%.2s %s",
                 delay, c.check, c.check + 5, c.check + 8, c.check + 11);
        EXPECT_TRUE(logged(LOG_LEVEL_ERR, line)) << line;
        EXPECT_TRUE(logged(LOG_LEVEL_DEBUG, "download policy file cron task in debug mode!"));
    }
}

// Some overrides set but not all: the normal timetable.
TEST_F(Timetable, PartialOverridesUseTheNormalPlan)
{
    // The day is left unset. In debug mode 10:03 would give a line starting with "58 9", so the
    // prefix below tells the two plans apart.
    g_debug_dl_fw_hour = 10;
    g_debug_dl_fw_min = 3;
    tarnel_clock_set(at("2026-06-15 01:00:00"));
    tarnel_policy_timer(nullptr);
    std::vector<std::string> lines = cron_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("0 2 * * * ", 0), 0u) << lines[0];
}

// The address reaches crond's shell as one word on one line, whatever it holds.
TEST_F(Timetable, CrontabAddressIsOneLiteralWord)
{
    // Holds what could end or expand a shell word (a single quote, a semicolon, a command
    // substitution in both spellings) and a line break that could begin a second crontab entry.
    const std::string hostile = "http://h/p'; touch canary1; ' $(touch canary2) `touch canary3`"
                                "\n* * * * * touch canary4 #";
    // A stand-in script that records its arguments.
    write_file(TARNEL_DL_SCRIPT, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >"
                                 " \"$GATEWAY_ROOT/args\"\n");
    // The crontab line runs the script by its path, so it needs the execute bit. It prints one
    // argument per line, which makes a split address show up as extra lines.
    ASSERT_EQ(chmod(path(TARNEL_DL_SCRIPT).c_str(), 0755), 0);
    for (int debug = 0; debug < 2; ++debug) {
        SCOPED_TRACE(debug ? "debug line" : "normal line");
        if (debug)
            ASSERT_EQ(tarnel_write_cron_debug(58, 9, hostile.c_str()), 0);
        else
            ASSERT_EQ(tarnel_write_cron_normal(2, 300, hostile.c_str()), 0);
        std::vector<std::string> lines = cron_lines();
        ASSERT_EQ(lines.size(), 1u);
        // What crond runs: the line after its five time fields, through the shell.
        std::string cmd = lines[0];
        // Each pass cuts up to and including the first space, which drops one time field; after
        // five passes the command is left.
        for (int field = 0; field < 5; ++field)
            cmd = cmd.substr(cmd.find(' ') + 1);
        // Drops the line break so that "wait" joins the same shell command. Without that wait,
        // system() could return before the background script has written its arguments.
        cmd.pop_back();
        // Removes the output of the round before, which could otherwise be read as this round's.
        unlink(path("/args").c_str());
        ASSERT_EQ(system((cmd + " wait").c_str()), 0) << cmd; // the line ends in "&"
        std::string expected_url = hostile;
        // Only the line break is rewritten, as a crontab entry is a single line; the quotes,
        // spaces and substitutions must arrive unchanged.
        expected_url.replace(expected_url.find('\n'), 1, "%0A");
        EXPECT_EQ(read_file("/args"),
                  std::string("-d\n") + (debug ? "20" : "300") + "\n-a\n" + expected_url + "\n");
        for (const char *canary : {"/canary1", "/canary2", "/canary3", "/canary4"})
            EXPECT_FALSE(exists(canary)) << canary;
    }
}

TEST_F(Timetable, StopTimer)
{
    const char *files[] = {TARNEL_POLICY_FILE, TARNEL_WGET_LOG, TARNEL_STATE_FILE,
                           TARNEL_CRON_FILE};
    for (const char *f : files)
        write_file(f, "x\n");
    // Four timers belong to the automatic plan; the fifth, the manual version check, is there to
    // show that stopping the plan leaves it alone.
    cmsTmr_set(tmrHandle, tarnel_check_policy_exist, nullptr, 50000, "CHECK_POLICY");
    cmsTmr_set(tmrHandle, tarnel_download_policy, nullptr, 50000, "DL_POLICY");
    cmsTmr_set(tmrHandle, tarnel_dl_fw, nullptr, 50000, "DOWNLOAD_FW");
    cmsTmr_set(tmrHandle, delay_reboot, nullptr, 50000, "REBOOT_LATER");
    cmsTmr_set(tmrHandle, tarnel_manual_check_version_delay, nullptr, 50000, "check_version");
    g_up_conf.state = STATE_WAIT_ACT;

    // Stopping depends on autoEnable, so the switch has to be cleared first. A refused call must
    // leave files, timers and state as they were.
    EXPECT_EQ(tarnel_stop_timer(), -1); // still enabled: nothing is touched
    EXPECT_TRUE(logged(LOG_LEVEL_DEBUG, "auto upgrade function is enabled, can not stop timer"));
    for (const char *f : files)
        EXPECT_TRUE(exists(f)) << f;
    EXPECT_EQ(cmsTmr_getNumberOfEvents(tmrHandle), 5u);
    EXPECT_EQ(g_up_conf.state, STATE_WAIT_ACT);

    g_up_mdm.autoEnable = 0;
    EXPECT_EQ(tarnel_stop_timer(), 0);
    for (const char *f : files)
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_EQ(g_up_conf.state, STATE_IDLE);
    // Of the five timers the four of the plan are cancelled, and the line below names the one that
    // is left.
    EXPECT_EQ(cmsTmr_getNumberOfEvents(tmrHandle), 1u);
    EXPECT_TRUE(pending(tarnel_manual_check_version_delay));
}

TEST_F(Timetable, DebugDump)
{
    g_up_conf.is_web_down = 1;
    g_up_conf.state = STATE_WAIT_ACT;
    snprintf(g_up_conf.wait_act_ver, sizeof g_up_conf.wait_act_ver, "%s", "1235");
    g_up_mdm.dlPolicyHour = 23;
    // The dump adds this delay to the hour: 23:00 plus 5000 s (1:23:20) is the 00:23:20 expected
    // below. The check uses 5060, a minute more, and so comes at 00:24:20.
    g_up_conf.dlPolicyDelay = 5000;
    tarnel_clock_set(at("2026-06-15 10:00:00"));
    uint32_t ms = 0;
    tarnel_calc_timer_delay(23, 0, 0, 5060, 1, &ms);
    cmsTmr_set(tmrHandle, tarnel_check_policy_exist, nullptr, ms, "CHECK_POLICY");
    // Called for the moment it stores in rebootTime; the delay it returns is not used for the
    // timer set next.
    tarnel_calc_timer_delay(4, 0, 0, 0, 3, &ms);
    cmsTmr_set(tmrHandle, delay_reboot, nullptr, 16000, "delay_reboot");
    decision_test::captured().clear();

    tarnel_debug();
    // A reference to the live list, not a copy: after the clear() further down it shows the lines
    // of the second dump.
    const std::vector<decision_test::log_line> &log = decision_test::captured();
    ASSERT_EQ(log.size(), 7u) << decision_test::dump_log();
    EXPECT_EQ(log[0].text, "*****************Tarnel Debug*****************");
    EXPECT_EQ(log[1].text, "is_web_down=1");
    EXPECT_EQ(log[2].text, "state=4");
    EXPECT_EQ(log[3].text, "wait_act_ver=1235");
    EXPECT_EQ(log[4].text, "download policy time: 00:23:20");
    EXPECT_EQ(log[5].text.rfind("check policy time: 2026-06-16 00:24:20, timer remain ", 0), 0u);
    // The reboot line names the last computed moment, also for the 16-second timer.
    EXPECT_EQ(log[6].text.rfind("reboot time: 2026-06-16 04:00:00, timer remain ", 0), 0u);
    for (const decision_test::log_line &l : log) {
        EXPECT_EQ(l.level, LOG_LEVEL_ERR);
        EXPECT_EQ(l.func, "tarnel_debug");
    }

    // Retries under way.
    cmsTmr_cancel(tmrHandle, delay_reboot, nullptr);
    cmsTmr_set(tmrHandle, tarnel_download_policy, nullptr, 20000, "DL_POLICY");
    cmsTmr_set(tmrHandle, tarnel_dl_fw, nullptr, 30000, "DL_FW");
    // The counters hold the attempts already made, so 1 is reported as "2nd". With a retry
    // counted, the check line drops its date and gives only the time left.
    g_check_policy_times = 1;
    g_download_fw_times = 1;
    decision_test::captured().clear();
    tarnel_debug();
    ASSERT_EQ(log.size(), 8u) << decision_test::dump_log();
    EXPECT_EQ(log[5].text.rfind("2nd check policy, timer remain ", 0), 0u);
    EXPECT_EQ(log[6].text.rfind("2nd download policy, timer remain ", 0), 0u);
    EXPECT_EQ(log[7].text.rfind("2nd download FW, timer remain ", 0), 0u);
}

} // namespace
