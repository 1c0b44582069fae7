#pragma once
// The timer plan of the daemon: the kinds of its dated timers, its fixed delays, the one way a
// timer is re-armed, the plan of the daily policy download (crontab line and its moment) and
// the mode of the debug timetable. Every timer of the daemon is armed with what is here.
#include <cstdint>
#include <ctime>

extern "C" {
#include <cms.h>
}

// Kinds of the dated timers that tarnel_calc_timer_delay plans (its `kind`).
enum tarnel_timer_kind {
    TARNEL_TIMER_CHECK_POLICY = 1,
    TARNEL_TIMER_DOWNLOAD_FW = 2,
    TARNEL_TIMER_REBOOT = 3,
};

// Fixed delays, in milliseconds.
// The first plan, a minute after start-up.
const uint32_t TARNEL_FIRST_PLAN_MS = 60000u;
// The check of the policy a minute after the retry fetched it.
const uint32_t TARNEL_RECHECK_MS = 60000u;
// The retry of a policy fetch or a firmware download that failed.
const uint32_t TARNEL_RETRY_MS = 600000u;
// On the debug timetable: the same retries, and the firmware download after a decision to upgrade.
const uint32_t TARNEL_DEBUG_STEP_MS = 20000u;
// The decision after a manual version check started its fetch.
const uint32_t TARNEL_MANUAL_CHECK_MS = 10000u;
// The reboot after a manual upgrade.
const uint32_t TARNEL_MANUAL_REBOOT_MS = 16000u;

// Cancels the timer of `handler` (when armed) and arms it again to fire in `ms`: a timer is
// never armed twice.
void tarnel_rearm(CmsEventHandler handler, uint32_t ms, const char *name);
// Re-arms `handler` for the retry of a failed step: after TARNEL_DEBUG_STEP_MS on the debug
// timetable, logged under `caller` as `debug_line`; else after TARNEL_RETRY_MS, logged as
// `normal_line` with the delay in seconds (one %d).
void tarnel_arm_retry(CmsEventHandler handler, const char *name, const char *caller,
                      const char *debug_line, const char *normal_line);

// Debug timetable overrides from the command line; DEBUG_NOT_SET (99) when not given.
#define DEBUG_NOT_SET 99
// -t DAY: checked (1 to 31) and counted as given, never used as a date.
extern int g_debug_dl_fw_day;
extern int g_debug_dl_fw_hour;
extern int g_debug_dl_fw_min;

// Which of the three overrides are set. all: the debug timetable is in force. none: the normal
// timetable with the platform's default policy address and the too-late rules of the retries.
// mix: the normal timetable, but the configured address and a retry always allowed.
enum class tarnel_overrides { none, all, mix };
tarnel_overrides tarnel_debug_overrides();

// The time of day, in seconds after midnight, of `hour`:00:00 plus `offset` seconds, wrapped
// past midnight: where a timer moment of the timetable falls.
uint32_t tarnel_moment_of_day(uint32_t hour, uint32_t offset);

void tarnel_policy_timer(void *ctx);
// The dated timers. Each plans its moment at `hour`:00:00 (plus an offset), today, or tomorrow
// when that hour is reached, stores it in g_up_conf, logs it and returns the milliseconds
// until it.
// The check of the policy, `offsetSeconds` past the hour; `nextDay` forces tomorrow.
uint32_t tarnel_plan_check_policy(uint32_t hour, uint32_t offsetSeconds, bool nextDay);
// The firmware download, at a random moment of a window of `windowMinutes` from the hour.
uint32_t tarnel_plan_fw_download(uint32_t hour, uint32_t windowMinutes);
// The reboot at the full hour.
uint32_t tarnel_plan_reboot(uint32_t hour);
// The three above in one, chosen by `kind` (a tarnel_timer_kind; `forceNextDay` 1 forces
// tomorrow); any other kind plans `hour`:00:00 without storing or logging it.
void tarnel_calc_timer_delay(uint32_t hour, uint32_t durationMinutes, int forceNextDay,
                             uint32_t offsetSeconds, int kind, uint32_t *delayMs);
void next_day(const struct tm *from, struct tm *to);
int tarnel_stop_timer();
void tarnel_debug();
// Rewrites the crontab with its one line and restarts crond; 0, or -1 when the file cannot be
// opened ("Fail to open %s" is logged by the caller's function). The address reaches the
// shell as one quoted literal word.
int tarnel_write_cron_normal(uint32_t hour, uint32_t delaySeconds, const char *url);
int tarnel_write_cron_debug(int minute, int hour, const char *url);
// Plans the policy download of the normal timetable: draws its moment in the window
// (g_up_mdm.dlPolicyHour, .dlPolicyDuration), writes the crontab line for it and records the
// delay in g_up_conf.dlPolicyDelay. 0 with `*delay` set, or -1 when the crontab could not be
// written ("Fail to open %s" with its path, logged under `caller`; nothing recorded).
int tarnel_plan_policy_download(const char *caller, uint32_t *delay);
