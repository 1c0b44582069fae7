// The daily plan: the crontab line that fetches the policy, the moments of the dated timers,
// the stop of the whole plan and the diagnostic dump.
#include "timetable.h"
#include "tarnel.h"

#include "clock.h"
#include "file_replace.h"
#include "http_fetch.h"
#include "paths.h"
#include "random_moment.h"
#include "shell_quote.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Helpers log under the name of the entry point they serve.
const char CALC[] = "tarnel_calc_timer_delay";
const char POLICY_TIMER[] = "tarnel_policy_timer";
const char DEBUG_DUMP[] = "tarnel_debug";

// A moment drawn in a window of `minutes`, at least two minutes before it closes.
uint32_t random_window_offset(uint32_t minutes)
{
    if (minutes <= 2)
        return 0;
    tarnel_seed_random();
    return tarnel_window_draw(minutes);
}


// The address as it goes into the crontab: one quoted shell word on one line. A crontab has
// no way to continue a line, so control characters are written as the URL escapes they stand
// for instead of ending the entry.
std::string cron_word(const char *url)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string one_line;
    for (const char *p = url ? url : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            one_line += '%';
            one_line += hex[c >> 4];
            one_line += hex[c & 0xf];
        } else {
            one_line += *p;
        }
    }
    return tarnel::shell_quote(one_line.c_str());
}

// The script path as a shell word: quoted only when the root directory makes it need it.
std::string script_word()
{
    std::string path = tarnel::root_path(TARNEL_DL_SCRIPT);
    if (path.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
        std::string::npos)
        return path;
    return tarnel::shell_quote(path.c_str());
}

// crond never sees a half-written entry: the file is replaced whole. The CA bundle goes first,
// so that the script of the new entry finds it; without it the script takes the default one.
int write_cron_line(const std::string &line)
{
    if (tarnel_replace_file(tarnel::root_path(TARNEL_DL_CA_FILE),
                            std::string(g_ca_bundle) + "\n") != 0)
        TLOG(ERROR, "Fail to write %s\n", tarnel::root_path(TARNEL_DL_CA_FILE).c_str());
    if (tarnel_replace_file(tarnel::root_path(TARNEL_CRON_FILE), line) != 0)
        return -1;
    rut_hg_restart_crond();
    return 0;
}

uint32_t delay_ms_until(time_t when, time_t now)
{
    if (when <= now)
        return 0;
    return static_cast<uint32_t>(when - now) * 1000u;
}

// The moment `hour`:00:00 plus `offset` seconds into `*when`, and the milliseconds until it:
// today, or tomorrow when `nextDay` is set, the hour is reached, or the offset carries the
// moment past midnight.
uint32_t plan_moment(uint32_t hour, uint32_t offset, bool nextDay, struct tm *when)
{
    const time_t now = tarnel_clock_now();
    localtime_r(&now, when);
    const bool tomorrow = nextDay || static_cast<uint32_t>(when->tm_hour) >= hour ||
                          (offset >= 3600 && hour + offset / 3600 > 23);
    if (tomorrow)
        when->tm_mday += 1; // mktime carries it into the next month or year
    const uint32_t second = tarnel_moment_of_day(hour, offset);
    when->tm_hour = static_cast<int>(second / 3600);
    when->tm_min = static_cast<int>(second / 60 % 60);
    when->tm_sec = static_cast<int>(second % 60);
    // The moment is a wall-clock time: let mktime find its daylight-saving flag, so that a
    // change between now and then does not move the timer by an hour.
    when->tm_isdst = -1;
    return delay_ms_until(mktime(when), now);
}

// The lines of the dated timers: the delay in seconds and the moment.
const char CHECK_LINE[] = "create check policy timer, delay %us, %02d-%02d-%02d %02d:%02d:%02d";
const char FW_LINE[] = "create download fw timer, delay %us, %02d-%02d-%02d %02d:%02d:%02d";
const char REBOOT_LINE[] = "create reboot timer, delay %us, %02d-%02d-%02d %02d:%02d:%02d";

// plan_moment into the record `*when` of a dated timer, logged with its `line`.
uint32_t plan_dated(struct tm *when, const char *line, uint32_t hour, uint32_t offset,
                    bool nextDay)
{
    const uint32_t ms = plan_moment(hour, offset, nextDay, when);
    TLOG_AS(CALC, DECISION, line, ms / 1000, when->tm_year + 1900, when->tm_mon + 1,
            when->tm_mday, when->tm_hour, when->tm_min, when->tm_sec);
    return ms;
}

bool pending(CmsEventHandler handler, UINT32 *ms)
{
    *ms = 0;
    return cmsTmr_getTimeRemaining(tmrHandle, handler, nullptr, ms) == CMSRET_SUCCESS;
}

// A policy retry under way (its download, or the check a minute after it) keeps its timers when
// the plan is rebuilt: that check arms the next day's check from the plan written here.
bool policy_retry_under_way()
{
    UINT32 ms = 0;
    if (g_check_policy_times <= 0)
        return false;
    if (!pending(tarnel_download_policy, &ms) && !pending(tarnel_check_policy_exist, &ms))
        return false;
    TLOG_AS(POLICY_TIMER, TRACE, "policy retry under way, its check stays");
    return true;
}

void policy_timer_normal()
{
    uint32_t delay = 0;
    if (tarnel_plan_policy_download(POLICY_TIMER, &delay) != 0)
        return;
    TLOG_AS(POLICY_TIMER, DECISION, "download policy at %02d:00:00+delay %d sec",
            static_cast<int>(g_up_mdm.dlPolicyHour), static_cast<int>(delay));
    if (policy_retry_under_way())
        return;

    tarnel_rearm(tarnel_check_policy_exist,
                 tarnel_plan_check_policy(g_up_mdm.dlPolicyHour, delay + 60, false),
                 "CHECK_POLICY");
}

// One minute after the crontab minute, second 20. A moment already past today would hand the
// timer a negative delay; the plan moves to the same moment tomorrow instead, as crond does.
void arm_debug_check(int cronHour, int cronMin)
{
    time_t now = tarnel_clock_now();
    struct tm when = {};
    localtime_r(&now, &when);
    when.tm_hour = cronHour;
    when.tm_min = cronMin + 1;
    when.tm_sec = 20;
    if (cronMin == 59) {
        when.tm_min = 0;
        when.tm_hour = cronHour + 1;
    }
    when.tm_isdst = -1;
    time_t t = mktime(&when);
    if (t <= now) {
        when.tm_mday += 1;
        when.tm_isdst = -1;
        t = mktime(&when);
    }
    uint32_t ms = delay_ms_until(t, now);
    tarnel_rearm(tarnel_check_policy_exist, ms, "CHECK_POLICY");
    TLOG_AS(POLICY_TIMER, DECISION,
            "create check policy timer, dealy %us, %02d-%02d-%02d %02d:%02d:%02d", ms / 1000,
            when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
            when.tm_sec);
    g_up_conf.checkPolicyTime = when;
}

void policy_timer_debug()
{
    TLOG_AS(POLICY_TIMER, TRACE, "download policy file cron task in debug mode!");
    int hour = g_debug_dl_fw_hour, min = g_debug_dl_fw_min;
    if (min > 4) {
        min -= 5;
    } else {
        min += 55;
        hour = hour == 0 ? 23 : hour - 1;
    }
    if (tarnel_write_cron_debug(min, hour, g_up_mdm.policyUrl) != 0) {
        TLOG_AS(POLICY_TIMER, ERROR, "Fail to open %s",
                tarnel::root_path(TARNEL_CRON_FILE).c_str());
        return;
    }
    TLOG_AS(POLICY_TIMER, DECISION, "download policy at %02d:%02d:20", hour, min);
    g_up_conf.dlPolicyDelay = 20;
    if (!policy_retry_under_way())
        arm_debug_check(hour, min);
}

#define DUMP_MOMENT(fmt, t, ms)                                                                    \
    TLOG_AS(DEBUG_DUMP, DECISION, fmt, (t).tm_year + 1900, (t).tm_mon + 1, (t).tm_mday,            \
            (t).tm_hour, (t).tm_min, (t).tm_sec, static_cast<int>(ms))

} // namespace

int tarnel_plan_policy_download(const char *caller, uint32_t *delay)
{
    *delay = random_window_offset(g_up_mdm.dlPolicyDuration);
    if (tarnel_write_cron_normal(g_up_mdm.dlPolicyHour, *delay, g_up_mdm.policyUrl) != 0) {
        TLOG_AS(caller, ERROR, "Fail to open %s", tarnel::root_path(TARNEL_CRON_FILE).c_str());
        return -1;
    }
    g_up_conf.dlPolicyDelay = *delay;
    return 0;
}

void tarnel_rearm(CmsEventHandler handler, uint32_t ms, const char *name)
{
    cmsTmr_cancel(tmrHandle, handler, nullptr);
    cmsTmr_set(tmrHandle, handler, nullptr, ms, name);
}

void tarnel_arm_retry(CmsEventHandler handler, const char *name, const char *caller,
                      const char *debug_line, const char *normal_line)
{
    if (tarnel_debug_overrides() == tarnel_overrides::all) {
        TLOG_AS(caller, DECISION, "%s", debug_line);
        tarnel_rearm(handler, TARNEL_DEBUG_STEP_MS, name);
        return;
    }
    TLOG_AS(caller, DECISION, normal_line, static_cast<int>(TARNEL_RETRY_MS / 1000));
    tarnel_rearm(handler, TARNEL_RETRY_MS, name);
}

tarnel_overrides tarnel_debug_overrides()
{
    const int set = (g_debug_dl_fw_day != DEBUG_NOT_SET) + (g_debug_dl_fw_hour != DEBUG_NOT_SET) +
                    (g_debug_dl_fw_min != DEBUG_NOT_SET);
    if (set == 0)
        return tarnel_overrides::none;
    return set == 3 ? tarnel_overrides::all : tarnel_overrides::mix;
}

int tarnel_write_cron_normal(uint32_t hour, uint32_t delaySeconds, const char *url)
{
    char line[64];
    snprintf(line, sizeof line, "0 %u * * * ", hour);
    return write_cron_line(std::string(line) + script_word() + " -d " +
                           std::to_string(delaySeconds) + " -a " + cron_word(url) + " &\n");
}

int tarnel_write_cron_debug(int minute, int hour, const char *url)
{
    char line[64];
    snprintf(line, sizeof line, "%d %d * * * ", minute, hour);
    return write_cron_line(std::string(line) + script_word() + " -d 20 -a " + cron_word(url) +
                           " &\n");
}

void tarnel_policy_timer(void *)
{
    TLOG(TRACE, "enter tarnel_policy_timer");
    if (g_up_mdm.autoEnable == 0) {
        TLOG(TRACE, "auto upgrade function is disabled, can not start timer");
        return;
    }
    if (tarnel_debug_overrides() == tarnel_overrides::all)
        policy_timer_debug();
    else
        policy_timer_normal();
}

uint32_t tarnel_plan_check_policy(uint32_t hour, uint32_t offsetSeconds, bool nextDay)
{
    return plan_dated(&g_up_conf.checkPolicyTime, CHECK_LINE, hour, offsetSeconds, nextDay);
}

uint32_t tarnel_plan_fw_download(uint32_t hour, uint32_t windowMinutes)
{
    return plan_dated(&g_up_conf.dlFwTime, FW_LINE, hour, random_window_offset(windowMinutes),
                      false);
}

uint32_t tarnel_plan_reboot(uint32_t hour)
{
    return plan_dated(&g_up_conf.rebootTime, REBOOT_LINE, hour, 0, false);
}

void tarnel_calc_timer_delay(uint32_t hour, uint32_t durationMinutes, int forceNextDay,
                             uint32_t offsetSeconds, int kind, uint32_t *delayMs)
{
    const bool nextDay = forceNextDay == 1;
    struct tm unused = {};
    uint32_t ms = 0;
    if (kind == TARNEL_TIMER_CHECK_POLICY)
        ms = plan_dated(&g_up_conf.checkPolicyTime, CHECK_LINE, hour, offsetSeconds, nextDay);
    else if (kind == TARNEL_TIMER_DOWNLOAD_FW)
        ms = plan_dated(&g_up_conf.dlFwTime, FW_LINE, hour,
                        random_window_offset(durationMinutes), nextDay);
    else if (kind == TARNEL_TIMER_REBOOT)
        ms = plan_dated(&g_up_conf.rebootTime, REBOOT_LINE, hour, 0, nextDay);
    else
        ms = plan_moment(hour, 0, nextDay, &unused);
    if (delayMs != nullptr)
        *delayMs = ms;
}

void next_day(const struct tm *from, struct tm *to)
{
    *to = *from;
    if (to->tm_mon < 0 || to->tm_mon > 11)
        return;
    int year = to->tm_year + 1900;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int length = to->tm_mon == 1 ? (leap ? 29 : 28) : days[to->tm_mon];
    if (to->tm_mday == length) {
        to->tm_mon += 1;
        to->tm_mday = 1;
    } else {
        to->tm_mday += 1;
    }
}

int tarnel_stop_timer()
{
    if (g_up_mdm.autoEnable == 1) {
        TLOG(TRACE, "auto upgrade function is enabled, can not stop timer");
        return -1;
    }
    unlink(tarnel::root_path(TARNEL_POLICY_FILE).c_str());
    unlink(tarnel::root_path(TARNEL_WGET_LOG).c_str());
    unlink(tarnel::root_path(TARNEL_STATE_FILE).c_str());
    g_up_conf.state = STATE_IDLE;
    unlink(tarnel::root_path(TARNEL_CRON_FILE).c_str());
    rut_hg_restart_crond();

    cmsTmr_cancel(tmrHandle, tarnel_check_policy_exist, nullptr);
    cmsTmr_cancel(tmrHandle, tarnel_download_policy, nullptr);
    cmsTmr_cancel(tmrHandle, tarnel_dl_fw, nullptr);
    cmsTmr_cancel(tmrHandle, delay_reboot, nullptr);
    // The retry counters go with the timers they count.
    g_check_policy_times = 0;
    g_download_fw_times = 0;
    return 0;
}

void tarnel_debug()
{
    TLOG(DECISION, "*****************Tarnel Debug*****************");
    TLOG(DECISION, "is_web_down=%d", g_up_conf.is_web_down);
    TLOG(DECISION, "state=%d", g_up_conf.state);
    TLOG(DECISION, "wait_act_ver=%s", g_up_conf.wait_act_ver);
    const uint32_t dl = tarnel_moment_of_day(g_up_mdm.dlPolicyHour, g_up_conf.dlPolicyDelay);
    TLOG(DECISION, "download policy time: %02d:%02d:%02d", static_cast<int>(dl / 3600),
         static_cast<int>(dl / 60 % 60), static_cast<int>(dl % 60));

    UINT32 ms = 0;
    if (pending(tarnel_check_policy_exist, &ms)) {
        if (g_check_policy_times == 0)
            DUMP_MOMENT("check policy time: %02d-%02d-%02d %02d:%02d:%02d, timer remain %dms",
                        g_up_conf.checkPolicyTime, ms);
        else
            TLOG(DECISION, "2nd check policy, timer remain %dms", static_cast<int>(ms));
    }
    if (pending(tarnel_download_policy, &ms))
        TLOG(DECISION, "2nd download policy, timer remain %dms", static_cast<int>(ms));
    if (pending(tarnel_dl_fw, &ms)) {
        if (g_download_fw_times == 0)
            DUMP_MOMENT("download FW time: %02d-%02d-%02d %02d:%02d:%02d, timer remain %dms",
                        g_up_conf.dlFwTime, ms);
        else
            TLOG(DECISION, "2nd download FW, timer remain %dms", static_cast<int>(ms));
    }
    if (pending(delay_reboot, &ms))
        DUMP_MOMENT("reboot time: %02d-%02d-%02d %02d:%02d:%02d, timer remain %dms",
                    g_up_conf.rebootTime, ms);
}

uint32_t tarnel_moment_of_day(uint32_t hour, uint32_t offset)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(hour) * 3600u + offset) % 86400u);
}
