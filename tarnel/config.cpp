// Settings of the upgrade daemon: loading them from the data model, the policy address and
// writing back what a policy file changed.
#include "config.h"
#include "http_fetch.h"
#include "tarnel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Rows 1 to 34: the regions of the home market; 35 to 43: other countries and operator
// variants. The short name is the directory on the policy server.
const tarnel_region g_region_table[TARNEL_REGION_ROWS] = {
    {0x0000, "ZDF"}, {0x0100, "AN"},  {0x0200, "BE"},  {0x0300, "CA"},  {0x0400, "DO"},
    {0x0500, "EL"},  {0x0600, "FI"},  {0x0700, "GA"},  {0x0800, "HI"},  {0x0900, "IS"},
    {0x0A00, "JO"},  {0x0B00, "KA"},  {0x0C00, "LE"},  {0x0D00, "MA"},  {0x0E00, "NO"},
    {0x0F00, "OR"},  {0x1000, "PA"},  {0x1100, "QU"},  {0x1200, "RA"},  {0x1300, "SE"},
    {0x1400, "TA"},  {0x1500, "UL"},  {0x1600, "VE"},  {0x1700, "WA"},  {0x1800, "XI"},
    {0x1900, "YA"},  {0x1A00, "ZE"},  {0x1B00, "AR"},  {0x1C00, "BO"},  {0x1D00, "CE"},
    {0x1E00, "DU"},  {0x1F00, "ER"},  {0x2000, "FA"},  {0x2100, "GE"},  {0x2200, "HO"},
    {0x3000, "OVA"}, {0x3100, "OVB"}, {0x3201, "OVC"}, {0x3202, "OVD"}, {0x4000, "OPA"},
    {0x4101, "OPB"}, {0x4300, "QKW"}, {0x4400, "QKW"}, {0x5000, "OPZ"},
};

const char *tarnel_region_dir(uint16_t code)
{
    // Only the high byte counts for these two groups, so 0x4307 gives "QKW" although the table
    // holds just 0x4300. Other codes must match a row exactly: 0x3201 gives "OVC", while 0x3205
    // matches nothing and falls through to row 0.
    const unsigned high = code >> 8;
    if (high == 0x43 || high == 0x44)
        return "QKW";
    for (const tarnel_region &row : g_region_table) {
        if (row.region_code == code)
            return row.short_name;
    }
    return g_region_table[0].short_name;
}

namespace tarnel
{

// A non-null obj_ is the only sign of success, so callers must test the object before as(). The
// early return leaves locked_ false, which keeps the destructor from releasing a lock that was
// never taken.
config_copy::config_copy(MdmObjectId oid, const char *caller, const char *get_failed)
    : caller_(caller)
{
    CmsRet ret = cmsLck_acquireLockWithTimeoutTraced(caller, 5000);
    if (ret != CMSRET_SUCCESS) {
        TLOG_AS(caller, ERROR, "failed to get lock, ret=%d", ret);
        cmsLck_dumpInfo();
        return;
    }
    locked_ = true;
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    ret = cmsObj_get(oid, &iid, 0, &obj_);
    if (ret != CMSRET_SUCCESS) {
        TLOG_AS(caller, ERROR, "%s, ret=%d", get_failed, ret);
        // Null makes the bool test fail and keeps the destructor from freeing a copy that was not
        // obtained.
        obj_ = nullptr;
        unlock();
    }
}

config_copy::~config_copy()
{
    unlock();
    if (obj_ != nullptr)
        cmsObj_free(&obj_);
}

// The flag makes a second call harmless: callers unlock early and the destructor calls this again.
void config_copy::unlock()
{
    if (locked_)
        cmsLck_releaseLockTraced(caller_);
    locked_ = false;
}

} // namespace tarnel

uint16_t tarnel_get_region_code()
{
    // Starts at zero so that a call which stores nothing yields code 0, the first row of the
    // region table.
    UINT16 code = 0;
    devCtl_getRegionCode(&code);
    return code;
}

namespace
{

const char INIT[] = "tarnel_init";
const char SAVE[] = "tarnel_save";

// With no debug override the platform's default address replaces the configured one.
void use_default_url(AutoUpgradeCfgObject *obj)
{
    if (tarnel_debug_overrides() != tarnel_overrides::none)
        return;
    const char *def = rg_getUpgradePolicyURL();
    if (obj->policyUrl != nullptr && obj->policyUrl[0] != '\0' &&
        cmsUtl_strcmp(obj->policyUrl, def) == 0)
        return;
    // The field is released with cmsMem_free, so it gets its own duplicate and not the pointer
    // held in def.
    cmsMem_free(obj->policyUrl);
    obj->policyUrl = cmsMem_strdupFlags(def, mdmLibCtx.allocFlags);
}

// An address that does not fit is refused: a cut one would point somewhere else.
void set_policy_url(const char *url)
{
    const char *src = url != nullptr ? url : "";
    char full[512];
    int len;
    // An address that already names policy.conf is taken unchanged. Otherwise it is a base: "base"
    // with region code 0x0200 becomes "base/BE/policy.conf".
    if (strstr(src, "policy.conf") != nullptr)
        len = snprintf(full, sizeof full, "%s", src);
    else
        len = snprintf(full, sizeof full, "%s/%s/policy.conf", src,
                       tarnel_region_dir(tarnel_get_region_code()));
    // Cleared before the length test, so a refused address leaves an empty one and not the
    // previous one.
    g_up_mdm.policyUrl[0] = '\0';
    // snprintf returns the length the whole text needs, even when it had to cut it, so this test
    // also catches an address that did not fit in full.
    if (len < 0 || static_cast<size_t>(len) >= sizeof g_up_mdm.policyUrl) {
        TLOG_AS(INIT, ERROR, "policy file url too long, not used");
        return;
    }
    memcpy(g_up_mdm.policyUrl, full, static_cast<size_t>(len) + 1);
    TLOG_AS(INIT, DECISION, "policy file url: %s", g_up_mdm.policyUrl);
}

void set_durations(const AutoUpgradeCfgObject *obj)
{
    g_up_mdm.checkHour = obj->checkHour;
    g_up_mdm.dlPolicyHour = obj->dlPolicyHour;
    // Durations are in minutes and at least 60. This one is not rounded: 125 stays 125.
    g_up_mdm.checkDuration = obj->checkDuration < 60 ? 60 : obj->checkDuration;
    uint32_t d = obj->dlPolicyDuration < 60 ? 60 : obj->dlPolicyDuration;
    // Rounds down to whole hours: 125 becomes 120. The minimum is applied first, so the result
    // cannot drop to 0.
    g_up_mdm.dlPolicyDuration = d - d % 60;
}

bool debug_value_ok(int v, int lo, int hi)
{
    return v == DEBUG_NOT_SET || (v >= lo && v <= hi);
}

void check_debug_overrides()
{
    // The three values stand or fall together: an hour of 24 discards a valid day and minute as
    // well.
    if (debug_value_ok(g_debug_dl_fw_min, 0, 59) && debug_value_ok(g_debug_dl_fw_day, 1, 31) &&
        debug_value_ok(g_debug_dl_fw_hour, 0, 23))
        return;
    TLOG_AS(INIT, TRACE, "wrong debug param");
    g_debug_dl_fw_day = DEBUG_NOT_SET;
    g_debug_dl_fw_hour = DEBUG_NOT_SET;
    g_debug_dl_fw_min = DEBUG_NOT_SET;
}

} // namespace

// Returns -1 when the configuration cannot be read. The settings then stay zeroed and the first
// policy timer is not started.
int tarnel_init()
{
    memset(&g_up_mdm, 0, sizeof g_up_mdm);
    memset(&g_up_conf, 0, sizeof g_up_conf);

    tarnel::config_copy cfg(MDMOID_AUTO_UPGRADE_CFG, INIT, "get of MDMOID_CFG object failed");
    if (!cfg)
        return -1;
    // What follows works on the private copy, so the lock need not be held through it.
    cfg.unlock();
    auto *obj = cfg.as<AutoUpgradeCfgObject>();

    cmsLog_setLevel(cmsUtl_logLevelStringToEnum(obj->logLevel));
    g_up_mdm.autoEnable = obj->autoEnable;
    g_up_mdm.forceUpEnable = obj->forceUpEnable;
    g_up_mdm.webAutoEnable = obj->webAutoEnable;
    g_up_mdm.onlineEnable = obj->onlineEnable;
    // Must come before set_policy_url, which reads the address this call may replace. The
    // replacement changes only the copy, which is not written back here.
    use_default_url(obj);
    set_policy_url(obj->policyUrl);
    set_durations(obj);
    tarnel_set_ca_bundle(obj->caBundle);
    g_up_conf.is_web_down = 0;
    g_up_conf.state = STATE_IDLE;

    // Done before the timer is armed, so its callback finds the overrides already checked.
    check_debug_overrides();
    cmsTmr_set(tmrHandle, tarnel_policy_timer, nullptr, TARNEL_FIRST_PLAN_MS,
               "TARNEL_POLICY_TIMER");
    return 0;
}

namespace
{

// Puts the settings in effect into the stored object; true when the policy timetable changed.
bool update_object(AutoUpgradeCfgObject *obj)
{
    obj->autoEnable = g_up_mdm.autoEnable;
    obj->forceUpEnable = g_up_mdm.forceUpEnable;
    obj->webAutoEnable = g_up_mdm.webAutoEnable;
    obj->onlineEnable = g_up_mdm.onlineEnable;
    obj->checkHour = g_up_mdm.checkHour;
    obj->checkDuration = g_up_mdm.checkDuration;
    // Compared before the two assignments below; after them the values would be equal and no
    // change would be seen.
    const bool changed = obj->dlPolicyHour != g_up_mdm.dlPolicyHour ||
                         obj->dlPolicyDuration != g_up_mdm.dlPolicyDuration;
    obj->dlPolicyHour = g_up_mdm.dlPolicyHour;
    obj->dlPolicyDuration = g_up_mdm.dlPolicyDuration;
    return changed;
}

// Stores the settings; -1 when the object could not be read or written, else whether the
// policy timetable changed.
int store_settings()
{
    // Unlike in tarnel_init, the lock is held from the read through the write and the flash save,
    // so that no other holder of it can change the object in between.
    tarnel::config_copy cfg(MDMOID_AUTO_UPGRADE_CFG, SAVE,
                            "get MDMOID_AUTO_UPGRADE_CFG object failed");
    if (!cfg)
        return -1;
    auto *obj = cfg.as<AutoUpgradeCfgObject>();
    const bool changed = update_object(obj);
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    CmsRet ret = cmsObj_set(obj, &iid);
    if (ret != CMSRET_SUCCESS) {
        TLOG_AS(SAVE, ERROR, "set MDMOID_AUTO_UPGRADE_CFG object failed, ret=%d", ret);
        // The destructor of cfg releases the lock and frees the copy on this path.
        return -1;
    }
    cmsMgm_saveConfigToFlash();
    cfg.unlock();
    return changed ? 1 : 0;
}

} // namespace

void tarnel_save()
{
    // Both a failed store (-1) and an unchanged timetable (0) end here, so the existing plan is
    // left alone. A changed timetable is planned anew only while automatic upgrade is on.
    if (store_settings() != 1 || g_up_mdm.autoEnable != 1)
        return;
    uint32_t delay = 0;
    if (tarnel_plan_policy_download(__func__, &delay) != 0)
        return;
    TLOG(DECISION, "download policy file at %02d:00:00+delay %ds",
         static_cast<int>(g_up_mdm.dlPolicyHour), static_cast<int>(delay));
}
