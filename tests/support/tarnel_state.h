#pragma once
// The upgrade daemon's program-wide records as the daemon starts with them, for the unit tests:
// every test begins from reset_tarnel_globals(), then sets what it needs. The handles
// (msgHandle, tmrHandle, shmId) belong to the fixture that opens and closes them.
#include "clock.h"
#include "http_fetch.h"
#include "tarnel.h"
#include "upgrade_record.h"

#include <cms_host.h>

#include <cstring>

inline void reset_tarnel_globals()
{
    std::memset(&g_up_mdm, 0, sizeof g_up_mdm);
    std::memset(&g_up_conf, 0, sizeof g_up_conf);
    std::memset(&g_policy_file, 0, sizeof g_policy_file);
    g_debug_dl_fw_day = g_debug_dl_fw_hour = g_debug_dl_fw_min = DEBUG_NOT_SET;
    g_check_policy_times = 0;
    g_download_fw_times = 0;
    g_dl_timeout = 1800;
    g_reboot_unsent = false;
    g_offer_accepted = false;
    g_offer_verdict = "no version check yet";
    tarnel_upgrade_reset();
    g_http_fetch_limits = k_http_fetch_default_limits;
    cmsUtl_strncpy(g_ca_bundle, TARNEL_DEFAULT_CA_BUNDLE, sizeof g_ca_bundle);
    tarnel_clock_follow_system();
}
