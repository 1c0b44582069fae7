#pragma once
// Records, handles and entry points that the upgrade daemon's concerns share.
// Each concern keeps its own helpers in its own header; what another concern calls is here.
#include <cstdint>
#include <cstdio>
#include <ctime>

extern "C" {
#include <cms.h>
}

#include "log.h"
#include "timetable.h"

#define TARNEL_EID EID_TARNEL

// Upgrade states (g_up_conf.state).
enum {
    STATE_IDLE = 1,
    STATE_WAIT_DL = 2,
    STATE_DOWNLOADING = 3,
    STATE_WAIT_ACT = 4,
    STATE_DL_FAIL = 5,
    STATE_REBOOTING = 6,
};

// Settings in effect.
struct tarnel_mdm {
    uint8_t autoEnable;
    uint8_t forceUpEnable;
    uint8_t webAutoEnable;
    uint8_t onlineEnable;
    char policyUrl[128];
    uint32_t dlPolicyHour;
    uint32_t dlPolicyDuration; // minutes, >= 60, a multiple of 60
    uint32_t checkHour;
    uint32_t checkDuration; // minutes, >= 60
};

// Run-time state.
struct tarnel_conf {
    uint8_t is_web_down;
    int32_t state;
    char wait_act_ver[16];
    uint32_t dlPolicyDelay; // seconds after dlPolicyHour:00:00
    struct tm checkPolicyTime;
    struct tm dlFwTime;
    struct tm rebootTime;
};

// The 19 fixed-width fields read from the policy file (320 bytes).
struct tarnel_policy_file {
    char autoEnable[8];
    char forceUpEnable[8];
    char onlineEnable[8];
    char checkVerEn[8];
    char fwINVersion[16];
    char fwCSVersion[16];
    char fwUrl[128];
    char rebootHour[8];
    char dlPolicyHour[8];
    char dlPolicyDuration[8];
    char checkHour[8];
    char checkDuration[8];
    char dlTimeout[8];
    char rebootType[8];
    char macSegCheck[8];
    char macSegStart[24];
    char macSegEnd[24];
    char checkMacEn[8];
    char macCount[8];
};
static_assert(sizeof(tarnel_policy_file) == 320, "policy record is 320 bytes");

extern tarnel_mdm g_up_mdm;
extern tarnel_conf g_up_conf;
extern tarnel_policy_file g_policy_file;

// Platform handles (main).
extern void *msgHandle;
extern void *tmrHandle;
extern SINT32 shmId;

extern int g_check_policy_times; // policy retrieval
extern int g_download_fw_times;  // firmware download retries
extern uint32_t g_dl_timeout;    // seconds allowed for the image body, initially 1800
extern bool g_reboot_unsent;     // a reboot request that the management daemon did not take
// The verdict of the evaluation that filled g_policy_file on the offer it holds, which a manual
// upgrade follows: accepted (this device is meant and the offer is newer, or the policy asks
// for no version check), or the line that ended the evaluation. A run that finds no policy
// file leaves the record and its verdict as they were.
extern bool g_offer_accepted;
extern const char *g_offer_verdict;
// The accepted offer is in flash now: it is not taken a second time.
void tarnel_offer_taken();

// ---- control messages: start-up registration (messages.cpp)
// Asks the management daemon for the clock-state events; the answer arrives as a message.
void tarnel_registerInterestInEvent();
void tarnel_registration_answered(const CmsMsgHeader *reply);

// ---- configuration (config.cpp)
int tarnel_init();
uint16_t tarnel_get_region_code();
void tarnel_save();

// ---- control messages (messages.cpp)
void tarnel_processMessageFromSmd();
void tarnel_control_web_auto_upgrade(uint8_t value);
void tarnel_control_auto_upgrade(int value);
int tarnel_manual_check_version();
void tarnel_manual_check_version_delay(void *ctx);
void tarnel_manual_upgrade();

// ---- timetable (timetable.h)

// ---- policy retrieval (policy_retrieval.cpp)
void tarnel_check_policy_exist(void *ctx);
void tarnel_download_policy(void *ctx);
void tarnel_parse_policy_timer();

// ---- policy file reader (policy_file.cpp)
int tarnel_getKeyValueStr(FILE *file, const char *model, const char *key, const char *mac,
                          int count, char *out, int size);

// ---- eligibility (eligibility.cpp)
int tarnel_parse_policy();
void tarnel_set_state(int state);
void tarnel_get_boardid(char *out);
int mac_in_segment(const char *mac, const char *start, const char *end);

// ---- firmware download (download.cpp)
void tarnel_dl_fw(void *ctx);
// When the gateway restarts on a flashed image: at once (a manual upgrade, or reboot type IM),
// or later (at the policy's reboot hour, else at the next restart). Logged as "0" and "1".
enum class tarnel_reboot_when { at_once, later };
void process_upgrade(const char *url, tarnel_reboot_when reboot, int *result, char *status);
void delay_reboot(void *ctx);
void tarnel_request_reboot();
void tarnel_resend_reboot();

// ---- HTTP image fetch (http_fetch.cpp)
void Upgrade_Framework(const char *url, int *result, char *status);
