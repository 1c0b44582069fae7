/*
 * Defines state shared across the daemon with its start-up values, and resets the offer flag and
 * verdict together.
 */
#include "tarnel.h"

tarnel_mdm g_up_mdm;
tarnel_conf g_up_conf;
tarnel_policy_file g_policy_file;

void *msgHandle = nullptr;
void *tmrHandle = nullptr;
SINT32 shmId = 0;

int g_debug_dl_fw_day = DEBUG_NOT_SET;
int g_debug_dl_fw_hour = DEBUG_NOT_SET;
int g_debug_dl_fw_min = DEBUG_NOT_SET;

int g_check_policy_times = 0;
int g_download_fw_times = 0;
// Seconds rreadn allows for an image body; 1800 is half an hour.
uint32_t g_dl_timeout = 1800;
bool g_reboot_unsent = false;
bool g_offer_accepted = false;
const char *g_offer_verdict = "no version check yet";

void tarnel_offer_taken()
{
    g_offer_accepted = false;
    g_offer_verdict = "the offered image is in flash already";
}
