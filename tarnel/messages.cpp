// Control messages relayed by the management daemon: clock state, log level, the web page's
// auto-upgrade switch, the manual version check and the manual upgrade.
#include "tarnel.h"

#include "paths.h"
#include "policy_retrieval.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace
{

// The handler's helpers log under its name.
const char PROCESS[] = "tarnel_processMessageFromSmd";

// The registration's lines carry its name, whichever helper writes them.
const char REGISTER[] = "tarnel_registerInterestInEvent";
// How long the answer to a registration may take, and the waits before one that got none is
// made again: the first, then twice the last, at most.
const UINT32 kRegisterAnswerMs = 10000;
const UINT32 kRegisterRetryFirstMs = 1000;
const UINT32 kRegisterRetryMaxMs = 300000;
UINT32 g_register_retry_ms = kRegisterRetryFirstMs;
bool g_register_timeout_told = false;

void register_timed_out(void *ctx);

void register_again(void *ctx)
{
    (void)ctx;
    tarnel_registerInterestInEvent();
}

// No answer in time: the management daemon took the connection but does not serve it. The
// failure is logged once; the request is made again, less and less often, in the loop.
void register_timed_out(void *ctx)
{
    (void)ctx;
    if (!g_register_timeout_told)
        TLOG_AS(REGISTER, ERROR, "%s_EVENT_INTEREST for 0x%x failed, ret=%d", "REGISTER",
                CMS_MSG_TIME_STATE_CHANGED, CMSRET_TIMED_OUT);
    g_register_timeout_told = true;
    cmsTmr_set(tmrHandle, register_again, nullptr, g_register_retry_ms, "register_again");
    g_register_retry_ms = std::min(g_register_retry_ms * 2, kRegisterRetryMaxMs);
}

} // namespace

// Sent, not waited for: the answer comes through the loop like every other message
// (tarnel_registration_answered), within its deadline.
void tarnel_registerInterestInEvent()
{
    CmsMsgHeader msg;
    memset(&msg, 0, sizeof msg);
    msg.type = CMS_MSG_REGISTER_EVENT_INTEREST;
    msg.src = TARNEL_EID;
    msg.dst = EID_SMD;
    msg.flags = CMS_MSG_FLAG_REQUEST;
    msg.wordData = CMS_MSG_TIME_STATE_CHANGED;
    CmsRet ret = cmsMsg_send(msgHandle, &msg);
    if (ret != CMSRET_SUCCESS) {
        TLOG(ERROR, "%s_EVENT_INTEREST for 0x%x failed, ret=%d", "REGISTER",
             CMS_MSG_TIME_STATE_CHANGED, ret);
        return;
    }
    tarnel_rearm(register_timed_out, kRegisterAnswerMs, "register_answer");
}

void tarnel_registration_answered(const CmsMsgHeader *reply)
{
    if (cmsTmr_getTimeRemaining(tmrHandle, register_timed_out, nullptr, nullptr) != CMSRET_SUCCESS)
        return; // an answer that came after its deadline: the request is made again anyway
    cmsTmr_cancel(tmrHandle, register_timed_out, nullptr);
    g_register_retry_ms = kRegisterRetryFirstMs;
    g_register_timeout_told = false;
    const CmsRet ret = static_cast<CmsRet>(reply->wordData);
    if (ret != CMSRET_SUCCESS)
        TLOG_AS(REGISTER, ERROR, "%s_EVENT_INTEREST for 0x%x failed, ret=%d", "REGISTER",
                CMS_MSG_TIME_STATE_CHANGED, ret);
    else
        TLOG_AS(REGISTER, TRACE, "%s_EVENT_INTEREST for 0x%x succeeded", "REGISTER",
                CMS_MSG_TIME_STATE_CHANGED);
}

namespace
{

void send_reply(const CmsMsgHeader *msg)
{
    CmsRet ret = cmsMsg_sendReply(msgHandle, msg, CMSRET_SUCCESS);
    if (ret != CMSRET_SUCCESS)
        TLOG_AS(PROCESS, ERROR, "send response for msg 0x%x failed, ret=%d", msg->type, ret);
}

// Handles one message; true when it is answered.
bool handle_message(const CmsMsgHeader *msg)
{
    switch (msg->type) {
    case CMS_MSG_TIME_STATE_CHANGED:
        TLOG_AS(PROCESS, DECISION, "CMS_MSG_TIME_STATE_CHANGED state:%d",
                static_cast<int>(msg->wordData));
        if (msg->wordData == 2)
            tarnel_policy_timer(nullptr);
        return false;
    case CMS_MSG_SET_LOG_LEVEL:
        cmsLog_setLevel(static_cast<CmsLogLevel>(msg->wordData));
        return true;
    case CMS_MSG_TARNEL_CONTROL:
        TLOG_AS(PROCESS, DECISION, "Receive message: CMS_MSG_TARNEL_CONTROL: %d",
                static_cast<int>(msg->wordData));
        tarnel_control_web_auto_upgrade(static_cast<uint8_t>(msg->wordData & 0xffu));
        return true;
    case CMS_MSG_TARNEL_CHECK_VER:
        TLOG_AS(PROCESS, DECISION, "Receive message: CMS_MSG_TARNEL_CHECK_VER");
        tarnel_manual_check_version();
        return true;
    case CMS_MSG_TARNEL_UPGRADE_VER:
        TLOG_AS(PROCESS, DECISION, "Receive message: CMS_MSG_TARNEL_UPGRADE_VER");
        tarnel_manual_upgrade();
        return false;
    case CMS_MSG_REGISTER_EVENT_INTEREST:
        if (msg->flags & CMS_MSG_FLAG_RESPONSE) {
            tarnel_registration_answered(msg);
            return false;
        }
        [[fallthrough]];
    default:
        TLOG_AS(PROCESS, DECISION, "unrecognized msg src:[%d],dst:[%d], type:[0x%x] ", msg->src,
                msg->dst, msg->type);
        return false;
    }
}

} // namespace

void tarnel_processMessageFromSmd()
{
    for (;;) {
        CmsMsgHeader *msg = nullptr;
        if (cmsMsg_receiveWithTimeout(msgHandle, &msg, 500) != CMSRET_SUCCESS || msg == nullptr)
            return;
        TLOG(TRACE, "receive msg->type: [0x%x] ", msg->type);
        if (handle_message(msg))
            send_reply(msg);
        cmsMem_free(msg);
    }
}

void tarnel_control_web_auto_upgrade(uint8_t value)
{
    TLOG(TRACE, "enter tarnel_control_web_auto_upgrade");
    g_up_mdm.webAutoEnable = value == 1 ? 1 : 0;
    // Stored at once, so that a restart keeps what the web page set.
    tarnel_save();
}

void tarnel_control_auto_upgrade(int value)
{
    TLOG(TRACE, "enter tarnel_control_auto_upgrade");
    if (value == 1) {
        g_up_mdm.autoEnable = 1;
        g_up_conf.state = STATE_IDLE;
        tarnel_policy_timer(nullptr);
    } else {
        g_up_mdm.autoEnable = 0;
        tarnel_stop_timer();
    }
}

int tarnel_manual_check_version()
{
    TLOG(TRACE, "enter tarnel_manual_check_version");
    int rc = chdir(tarnel::root_path(TARNEL_VAR_DIR).c_str());
    (void)rc;
    rut_doSystemAction("TARNEL_DL_POLICY", tarnel_policy_wget_command(g_up_mdm.policyUrl).c_str());
    cmsTmr_set(tmrHandle, tarnel_manual_check_version_delay, nullptr, TARNEL_MANUAL_CHECK_MS,
               "check_version");
    return 0;
}

void tarnel_manual_check_version_delay(void *)
{
    tarnel_parse_policy();
}

void tarnel_manual_upgrade()
{
    if (g_up_conf.state == STATE_DOWNLOADING || g_up_conf.state == STATE_REBOOTING) {
        TLOG(TRACE, "now is upgrading, exit");
        return;
    }
    // The operator's targeting and the version rule hold for a manual upgrade too.
    if (!g_offer_accepted) {
        TLOG(DECISION, "manual upgrade refused, last version check: %s", g_offer_verdict);
        return;
    }
    g_up_conf.is_web_down = 1;
    g_up_conf.state = STATE_WAIT_DL;
    tarnel_dl_fw(nullptr);
}
