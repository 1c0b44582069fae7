// The daily policy check: find the fetched policy, fetch it once more when it is missing,
// have it evaluated and, when an upgrade is due, schedule the firmware download.
#include "tarnel.h"

#include "clock.h"
#include "holders.h"
#include "http_fetch.h"
#include "paths.h"
#include "policy_retrieval.h"
#include "shell_quote.h"
#include "text.h"

#include <cstring>
#include <unistd.h>

namespace
{

// The helpers of the check log under its name.
const char CHECK_POLICY[] = "tarnel_check_policy_exist";

bool policy_file_exists()
{
    return access(tarnel::root_path(TARNEL_POLICY_FILE).c_str(), F_OK) == 0;
}

// The last ten minutes of the policy window's final hour leave no room for a retry. Only the
// normal timetable has a window; with any debug override a retry is always allowed.
bool too_late_to_retry()
{
    if (tarnel_debug_overrides() != tarnel_overrides::none)
        return false;
    struct tm now = tarnel_clock_local();
    uint32_t end = g_up_mdm.dlPolicyHour + g_up_mdm.dlPolicyDuration / 60;
    if (end > 23)
        end -= 24;
    bool last_hour = (now.tm_hour == 23 && end == 0) ||
                     (now.tm_hour <= 22 && now.tm_hour == static_cast<int>(end) - 1);
    return last_hour && now.tm_min >= 50;
}

void arm_retry()
{
    tarnel_arm_retry(tarnel_download_policy, "DL_POLICY", CHECK_POLICY,
                     "create timer to download policy file again after 20s",
                     "create timer to download policy file again after %ds");
    g_check_policy_times += 1;
}

void arm_next_day_check()
{
    tarnel_rearm(tarnel_check_policy_exist,
                 tarnel_plan_check_policy(g_up_mdm.dlPolicyHour, g_up_conf.dlPolicyDelay + 60, true),
                 "CHECK_POLICY");
    g_check_policy_times = 0;
}

void change_to_var()
{
    int rc = chdir(tarnel::root_path(TARNEL_VAR_DIR).c_str());
    (void)rc;
}

} // namespace

// An https address is verified against the same CA bundle as the firmware fetch. A wget without
// that option (busybox) refuses the command rather than fetching unverified.
std::string tarnel_policy_wget_command(const char *url)
{
    std::string verify;
    if (tarnel_starts_with(url, "https://"))
        verify =
            "--ca-certificate=" + tarnel::shell_quote(tarnel::root_path(g_ca_bundle).c_str()) + " ";
    const std::string dest = tarnel::shell_quote(tarnel::root_path(TARNEL_POLICY_FILE).c_str());
    return "(ulimit -f " + std::to_string(TARNEL_POLICY_MAX_BLOCKS) + "; t=$(mktemp " + dest +
           ".XXXXXX) || exit 1; wget " + verify + "-O \"$t\" " + tarnel::shell_quote(url) +
           " & echo $! >" + tarnel::shell_quote(tarnel::root_path(TARNEL_WGET_PID).c_str()) +
           "; if wait $!; then mv -f \"$t\" " + dest +
           "; else s=$?; rm -f \"$t\"; if [ \"$(kill -l $s 2>/dev/null)\" = XFSZ ]; then echo "
           "'policy larger than " +
           std::to_string(TARNEL_POLICY_MAX_BYTES) +
           " bytes, refused'; else echo \"wget failed, status $s\"; fi; fi) >" +
           tarnel::shell_quote(tarnel::root_path(TARNEL_WGET_LOG).c_str()) + " 2>&1 &";
}

// Other programs of the gateway run wget too (the app daemon fetches packages with it), so
// the stop is limited to the recorded process, and only while that process is still wget.
std::string tarnel_policy_wget_stop_command()
{
    std::string pidfile = tarnel::shell_quote(tarnel::root_path(TARNEL_WGET_PID).c_str());
    return "p=$(cat " + pidfile +
           " 2>/dev/null); case \"$p\" in ''|*[!0-9]*) ;; *) [ \"$(cat /proc/$p/comm "
           "2>/dev/null)\" = wget ] && kill \"$p\";; esac; rm -f " +
           pidfile;
}

void tarnel_log_policy_fetch_failure(const char *caller)
{
    tarnel::unique_file fp(fopen(tarnel::root_path(TARNEL_WGET_LOG).c_str(), "re"));
    if (!fp)
        return;
    // The last line that says something: wget's error, or the size limit's refusal.
    char line[256], last[256] = "";
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        for (char *p = line; *p != '\0'; ++p) {
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
                *p = ' ';
        }
        if (line[strspn(line, " ")] != '\0')
            memcpy(last, line, sizeof last);
    }
    if (last[0] != '\0')
        TLOG_AS(caller, ERROR, "policy download failed: %s", last);
}

void tarnel_check_policy_exist(void *)
{
    TLOG(TRACE, "enter tarnel_check_policy_exist");
    if (policy_file_exists()) {
        tarnel_parse_policy_timer();
    } else {
        TLOG(ERROR, "policy file not exist");
        tarnel_log_policy_fetch_failure(__func__);
        if (!too_late_to_retry() && g_check_policy_times <= 0) {
            arm_retry();
            return;
        }
        TLOG(DECISION, "get policy file tomorrow");
    }
    arm_next_day_check();
}

void tarnel_download_policy(void *)
{
    TLOG(TRACE, "enter tarnel_download_policy");
    change_to_var();
    TLOG(DECISION, "download policy file again");
    rut_doSystemAction("DOWNLOAD_POLICY", tarnel_policy_wget_stop_command().c_str());
    rut_doSystemAction("DOWNLOAD_POLICY", tarnel_policy_wget_command(g_up_mdm.policyUrl).c_str());
    TLOG(DECISION, "create timer to check policy again after %ds",
         static_cast<int>(TARNEL_RECHECK_MS / 1000));
    tarnel_rearm(tarnel_check_policy_exist, TARNEL_RECHECK_MS, "CHECK_POLICY");
}

void tarnel_parse_policy_timer()
{
    TLOG(TRACE, "enter tarnel_parse_policy_timer");
    if (g_up_mdm.autoEnable == 0) {
        TLOG(TRACE, "auto upgrade function is disabled, exit check_policy");
        return;
    }
    if (tarnel_parse_policy() != 1) {
        TLOG(TRACE, "no need upgrade");
        return;
    }
    if (g_up_mdm.forceUpEnable == 0) {
        TLOG(DECISION, "forceUpEnable=false, exit upgrade");
        return;
    }
    g_up_conf.is_web_down = 0;
    uint32_t ms = TARNEL_DEBUG_STEP_MS;
    if (tarnel_debug_overrides() == tarnel_overrides::all)
        TLOG(DECISION, "create timer to download fw after 20s");
    else
        ms = tarnel_plan_fw_download(g_up_mdm.checkHour, g_up_mdm.checkDuration);
    tarnel_rearm(tarnel_dl_fw, ms, "DOWNLOAD_FW");
}
