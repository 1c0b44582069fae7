// Firmware download orchestration: runs the image fetch, records its outcome in the upgrade
// state, retries once inside the window and arranges the reboot.
#include "download.h"
#include "clock.h"
#include "file_replace.h"
#include "paths.h"
#include "shell_quote.h"
#include "signals.h"
#include "text.h"
#include "tarnel.h"
#include "upgrade_record.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// The helpers of tarnel_dl_fw log under its name.
const char DL_FW[] = "tarnel_dl_fw";

// A fixed-width field of the policy record as a terminated text.
template <size_t N> std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

bool failure_is_late()
{
    if (tarnel_debug_overrides() != tarnel_overrides::none)
        return false;
    struct tm local = tarnel_clock_local();
    return tarnel_dl_fail_is_late(&local);
}

void download_failed()
{
    TLOG_AS(DL_FW, ERROR, "download fw failed");
    if (failure_is_late() || g_download_fw_times > 0) {
        TLOG_AS(DL_FW, ERROR, "download fw failed, try to download tomorrow");
        tarnel_set_state(STATE_DL_FAIL);
        g_download_fw_times = 0;
        return;
    }
    tarnel_set_state(STATE_WAIT_DL);
    tarnel_arm_retry(tarnel_dl_fw, "DL_FW", DL_FW, "create timer to download fw again after 20s",
                     "create timer to download fw again after %ds");
    ++g_download_fw_times;
}

// The reboot hour of the policy, or -1 when it names none that can be used.
int usable_reboot_hour()
{
    const std::string hour = field_text(g_policy_file.rebootHour);
    if (!tarnel_is_decimal(hour.c_str()) || atoi(hour.c_str()) > 23)
        return -1;
    return atoi(hour.c_str());
}

void wait_activation()
{
    TLOG_AS(DL_FW, DECISION, "download fw successfully, wait activation after next reboot");
    cmsUtl_strncpy(g_up_conf.wait_act_ver, field_text(g_policy_file.fwINVersion).c_str(),
                   sizeof g_up_conf.wait_act_ver);
    tarnel_set_state(STATE_WAIT_ACT);
    g_download_fw_times = 0;
    const int hour = usable_reboot_hour();
    if (hour < 0)
        return; // the new firmware becomes active at the next restart, whenever that is
    tarnel_rearm(delay_reboot, tarnel_plan_reboot(static_cast<uint32_t>(hour)), "REBOOT_LATER");
}

// What a restart must know once the image is in flash: the state it leaves and the reboot.
void plan_flash_record(tarnel_reboot_when reboot)
{
    if (reboot == tarnel_reboot_when::at_once) {
        const int state = g_up_conf.is_web_down == 1 ? STATE_REBOOTING : STATE_DOWNLOADING;
        tarnel_upgrade_plan(state, REBOOT_PLAN_NOW, 0);
        return;
    }
    const int hour = usable_reboot_hour();
    tarnel_upgrade_plan(STATE_WAIT_ACT, hour < 0 ? REBOOT_PLAN_NONE : REBOOT_PLAN_HOUR,
                        hour < 0 ? 0 : hour);
}

} // namespace

bool tarnel_dl_fail_is_late(const struct tm *local)
{
    uint32_t end = g_up_mdm.checkHour + g_up_mdm.checkDuration / 60;
    if (end > 23)
        end -= 24;
    int before = end == 0 ? 23 : (int)end - 1;
    return local->tm_hour == before && local->tm_min >= 50 && local->tm_min <= 59;
}

void tarnel_dl_fw(void *ctx)
{
    (void)ctx;
    TLOG(TRACE, "enter tarnel_dl_fw");
    if (g_up_conf.state != STATE_WAIT_DL) {
        TLOG(ERROR, "state is not STATE_WAIT_DL");
        return;
    }
    const std::string url = field_text(g_policy_file.fwUrl);
    const std::string type = field_text(g_policy_file.rebootType);
    if (url.empty() || type.empty()) {
        TLOG(ERROR, "empty policy file");
        return;
    }
    const tarnel_reboot_when reboot = g_up_conf.is_web_down == 1 || type == "IM"
                                          ? tarnel_reboot_when::at_once
                                          : tarnel_reboot_when::later;
    plan_flash_record(reboot);
    tarnel_set_state(STATE_DOWNLOADING);
    int result = 0;
    char status[64] = {0};
    process_upgrade(url.c_str(), reboot, &result, status);
    if (result != 0) {
        download_failed();
        return;
    }
    if (reboot == tarnel_reboot_when::later) {
        wait_activation();
        return;
    }
    // process_upgrade has arranged the reboot already.
    g_download_fw_times = 0;
}

void process_upgrade(const char *url, tarnel_reboot_when reboot, int *result, char *status)
{
    Upgrade_Framework(url, result, status);
    TLOG(DECISION, "result=%d, reboot=%s", *result,
         reboot == tarnel_reboot_when::at_once ? "0" : "1");
    if (*result != 0)
        return;
    tarnel_offer_taken();
    rut_doSystemAction(
        "TARNEL_UPGRADE_FLAG",
        tarnel_replace_file_command(tarnel::root_path(TARNEL_MARKER_FILE), "1").c_str());
    tarnel_pause_ms(1000);
    if (reboot == tarnel_reboot_when::later)
        return;
    if (g_up_conf.is_web_down == 1) {
        tarnel_set_state(STATE_REBOOTING);
        cmsTmr_set(tmrHandle, delay_reboot, nullptr, TARNEL_MANUAL_REBOOT_MS, "delay_reboot");
        return;
    }
    tarnel_request_reboot();
}

void delay_reboot(void *ctx)
{
    (void)ctx;
    TLOG(TRACE, "enter delay_reboot");
    tarnel_request_reboot();
}

// A request that the management daemon did not take (it was away) is made again once the
// message channel is open again: the new firmware is flashed and waits for that reboot.
void tarnel_request_reboot()
{
    CmsRet ret = cmsUtil_sendRequestRebootMsg(msgHandle);
    g_reboot_unsent = ret != CMSRET_SUCCESS;
    if (g_reboot_unsent)
        TLOG(ERROR, "reboot request failed, ret=%d; asked again when the channel is back", ret);
    else
        tarnel_upgrade_reboot_sent();
}

void tarnel_resend_reboot()
{
    if (g_reboot_unsent)
        tarnel_request_reboot();
}
