// Configuration objects over the data-model file. The file is the store: cmsObj_get reads it,
// cmsObj_set replaces it atomically, cmsMgm_saveConfigToFlash makes it durable once more.
#include "cms_internal.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace
{

// Translates between typed configuration objects and text keys, driven by tables that give each
// member's key, kind and offset. A get reads the file afresh and builds a heap object from it; a
// set reads the file, overwrites that object's keys and writes everything back. No values are
// cached between calls, so g_mdm_ready is the only state here. cmsMdm_init must succeed before
// objects are read or written, callers are expected to hold the configuration lock, and objects
// from cmsObj_get go back through cmsObj_free.
bool g_mdm_ready = false;

// Field tables: which key of the file feeds which member of which object.
enum FieldKind { F_U8, F_U32, F_STR };
// The offset is in bytes from the start of the object, and kind decides the type the member is
// accessed as.
struct Field {
    const char *key;
    FieldKind kind;
    size_t offset;
};
struct ObjectDesc {
    MdmObjectId oid;
    size_t size;
    const Field *fields;
    size_t nfields;
};

// Nothing checks kind against the member's real type: F_U8 needs a UINT8, F_U32 a UINT32 and F_STR
// a char pointer, or the casts in load_field and store_field touch the wrong bytes.
#define FLD(type, key, kind, member)                                                               \
    {                                                                                              \
        key, kind, offsetof(type, member)                                                          \
    }
// A key listed in a field table must also be in kDefaults of mdm_file.cpp, because cmsObj_get
// dereferences the lookup result without a null check.
const Field kAutoUpgrade[] = {
    FLD(AutoUpgradeCfgObject, "autoUpgrade.autoEnable", F_U8, autoEnable),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.forceUpEnable", F_U8, forceUpEnable),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.webAutoEnable", F_U8, webAutoEnable),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.onlineEnable", F_U8, onlineEnable),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.policyUrl", F_STR, policyUrl),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.dlPolicyHour", F_U32, dlPolicyHour),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.dlPolicyDuration", F_U32, dlPolicyDuration),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.checkHour", F_U32, checkHour),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.checkDuration", F_U32, checkDuration),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.logLevel", F_STR, logLevel),
    FLD(AutoUpgradeCfgObject, "autoUpgrade.caBundle", F_STR, caBundle),
};
const Field kDeviceInfo[] = {
    FLD(Dev2DeviceInfoObject, "deviceInfo.manufacturer", F_STR, manufacturer),
    FLD(Dev2DeviceInfoObject, "deviceInfo.modelName", F_STR, modelName),
    FLD(Dev2DeviceInfoObject, "deviceInfo.softwareVersion", F_STR, softwareVersion),
    FLD(Dev2DeviceInfoObject, "deviceInfo.hardwareVersion", F_STR, hardwareVersion),
    FLD(Dev2DeviceInfoObject, "deviceInfo.serialNumber", F_STR, serialNumber),
};
const Field kTime[] = {
    FLD(Dev2TimeObject, "time.enable", F_U8, enable),
    FLD(Dev2TimeObject, "time.status", F_STR, status),
    FLD(Dev2TimeObject, "time.NTPServer1", F_STR, NTPServer1),
};
#undef FLD

// An object type listed here must begin with its MdmObjectId: cmsObj_get writes the id at offset
// 0, and cmsObj_set and cmsObj_free read it there to find the row again.
const ObjectDesc kObjects[] = {
    {MDMOID_AUTO_UPGRADE_CFG, sizeof(AutoUpgradeCfgObject), kAutoUpgrade,
     sizeof kAutoUpgrade / sizeof kAutoUpgrade[0]},
    {MDMOID_DEV2_DEVICE_INFO, sizeof(Dev2DeviceInfoObject), kDeviceInfo,
     sizeof kDeviceInfo / sizeof kDeviceInfo[0]},
    {MDMOID_DEV2_TIME, sizeof(Dev2TimeObject), kTime, sizeof kTime / sizeof kTime[0]},
};

const ObjectDesc *find_object(MdmObjectId oid)
{
    for (const ObjectDesc &d : kObjects) {
        if (d.oid == oid)
            return &d;
    }
    return nullptr;
}

// Accepts a whole string as a number from 0 to max and leaves *out alone on failure. Base 0 means
// "0x1F" gives 31 and "010" gives 8, being octal.
int parse_number(const std::string &text, unsigned long max, unsigned long *out)
{
    // strtoul would accept "-1" and wrap it to a huge value, so a leading minus is refused
    // beforehand.
    if (text.empty() || text[0] == '-')
        return -1;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Trailing text fails here, as in "12h", and so does a value past the member's range, such as
    // "300" for an F_U8 with max 255.
    if (errno != 0 || *end != '\0' || v > max)
        return -1;
    *out = v;
    return 0;
}

// Also works on a half-loaded object: members not reached yet are null, which cmsMem_free ignores.
// The object block itself stays with the caller.
void free_strings(const ObjectDesc &d, void *obj)
{
    for (size_t i = 0; i < d.nfields; i++) {
        if (d.fields[i].kind != F_STR)
            continue;
        char **s = reinterpret_cast<char **>(static_cast<char *>(obj) + d.fields[i].offset);
        cmsMem_free(*s);
        *s = nullptr;
    }
}

// Fills one member from the file's text; 0 or -1 for a value that does not fit the member.
int load_field(const Field &f, const std::string &text, char *obj)
{
    unsigned long v = 0;
    switch (f.kind) {
    case F_U8:
        if (parse_number(text, 0xFF, &v) != 0)
            return -1;
        *reinterpret_cast<UINT8 *>(obj + f.offset) = static_cast<UINT8>(v);
        return 0;
    case F_U32:
        if (parse_number(text, 0xFFFFFFFFul, &v) != 0)
            return -1;
        *reinterpret_cast<UINT32 *>(obj + f.offset) = static_cast<UINT32>(v);
        return 0;
    case F_STR:
        *reinterpret_cast<char **>(obj + f.offset) =
            cmsMem_strdupFlags(text.c_str(), mdmLibCtx.allocFlags);
        // The copy belongs to the object and is released by free_strings; -1 here means the
        // allocation failed, not that the text was bad.
        return *reinterpret_cast<char **>(obj + f.offset) != nullptr ? 0 : -1;
    }
    return -1;
}

// The inverse of load_field, except that a null string is written as an empty value and so reads
// back as "". Text "a\nb=1" is stored as "a b=1".
std::string store_field(const Field &f, const char *obj)
{
    switch (f.kind) {
    case F_U8:
        return std::to_string(*reinterpret_cast<const UINT8 *>(obj + f.offset));
    case F_U32:
        return std::to_string(*reinterpret_cast<const UINT32 *>(obj + f.offset));
    case F_STR: {
        const char *s = *reinterpret_cast<char *const *>(obj + f.offset);
        // A value is one line of the file: a line break would forge further keys.
        std::string v = s != nullptr ? s : "";
        for (char &c : v) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        return v;
    }
    }
    return std::string();
}

// A missing cmsMdm_init refuses the call, while a missing lock is only logged and the call goes
// on. The caller passes its own name so that the log line points at the public function.
CmsRet check_access(const char *func)
{
    if (!g_mdm_ready) {
        log_log(LOG_LEVEL_ERR, func, __LINE__, "data model not initialised (cmsMdm_init)");
        return CMSRET_INTERNAL_ERROR;
    }
    if (!cms::lock_held())
        log_log(LOG_LEVEL_ERR, func, __LINE__, "called without the configuration lock");
    return CMSRET_SUCCESS;
}

} // namespace

extern "C" {

// The host store is a file, not shared memory: *shmId is accepted and left as it is.
CmsRet cmsMdm_init(CmsEntityId eid, void *msgHandle, SINT32 *shmId)
{
    (void)eid;
    (void)msgHandle;
    (void)shmId;
    if (int n = cms::remove_platform_stale_temps())
        log_log(LOG_LEVEL_DEBUG, __func__, __LINE__, "removed %d stale temporary file(s)", n);
    cms::KeyValues kv;
    if (cms::mdm_load(kv) != 0) {
        log_log(LOG_LEVEL_ERR, __func__, __LINE__, "cannot load %s", CMS_MDM_FILE);
        return CMSRET_INTERNAL_ERROR;
    }
    // Set only after the load has succeeded, which also means the file has been created or
    // completed with any missing defaults.
    g_mdm_ready = true;
    return CMSRET_SUCCESS;
}

// Objects already handed out stay valid and can still be freed, since cmsObj_free does not look at
// the flag.
void cmsMdm_cleanup(void)
{
    g_mdm_ready = false;
}

// On success the caller owns *mdmObj; on any failure after the argument check it is null.
CmsRet cmsObj_get(MdmObjectId oid, const InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj)
{
    (void)iidStack;
    (void)getFlags;
    if (mdmObj == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    *mdmObj = nullptr;
    CmsRet ret = check_access(__func__);
    if (ret != CMSRET_SUCCESS)
        return ret;
    const ObjectDesc *d = find_object(oid);
    if (d == nullptr)
        return CMSRET_OBJECT_NOT_FOUND;
    cms::KeyValues kv;
    if (cms::mdm_read(kv) != 0)
        return CMSRET_INTERNAL_ERROR;
    // Completes the copy in memory only, without writing the file; this guarantees that kv_find
    // below returns a value for each table key.
    cms::add_defaults(kv);
    // Zeroing matters for the error path: free_strings may run before all string pointers are
    // filled.
    auto *obj = static_cast<char *>(cmsMem_alloc(static_cast<UINT32>(d->size), ALLOC_ZEROIZE));
    if (obj == nullptr)
        return CMSRET_RESOURCE_EXCEEDED;
    *reinterpret_cast<MdmObjectId *>(obj) = oid;
    for (size_t i = 0; i < d->nfields; i++) {
        const Field &f = d->fields[i];
        if (load_field(f, *cms::kv_find(kv, f.key), obj) != 0) {
            log_log(LOG_LEVEL_ERR, __func__, __LINE__, "bad value of %s in %s", f.key,
                    CMS_MDM_FILE);
            free_strings(*d, obj);
            cmsMem_free(obj);
            return CMSRET_INTERNAL_ERROR;
        }
    }
    *mdmObj = obj;
    return CMSRET_SUCCESS;
}

// A read-modify-write of the whole file: without the lock, two processes setting different objects
// could each write back the other's old values. The object stays the caller's and is not changed.
CmsRet cmsObj_set(const void *mdmObj, const InstanceIdStack *iidStack)
{
    (void)iidStack;
    if (mdmObj == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    CmsRet ret = check_access(__func__);
    if (ret != CMSRET_SUCCESS)
        return ret;
    const ObjectDesc *d = find_object(*static_cast<const MdmObjectId *>(mdmObj));
    if (d == nullptr)
        return CMSRET_OBJECT_NOT_FOUND;
    cms::KeyValues kv;
    if (cms::mdm_read(kv) != 0)
        return CMSRET_INTERNAL_ERROR;
    cms::add_defaults(kv);
    // Only this object's keys are replaced, so keys of other objects and unknown keys keep their
    // values and places.
    for (size_t i = 0; i < d->nfields; i++)
        cms::kv_put(kv, d->fields[i].key,
                    store_field(d->fields[i], static_cast<const char *>(mdmObj)));
    return cms::mdm_store(kv) == 0 ? CMSRET_SUCCESS : CMSRET_INTERNAL_ERROR;
}

void cmsObj_free(void **mdmObj)
{
    if (mdmObj == nullptr || *mdmObj == nullptr)
        return;
    // The id lives inside the block, so it has to be read before the block is freed. An unknown id
    // frees the block but none of its strings.
    const ObjectDesc *d = find_object(*static_cast<MdmObjectId *>(*mdmObj));
    if (d != nullptr)
        free_strings(*d, *mdmObj);
    cmsMem_free(*mdmObj);
    *mdmObj = nullptr;
}

// Rewrites what is in the file now, without adding defaults; an object changed in memory but not
// passed to cmsObj_set is not saved.
CmsRet cmsMgm_saveConfigToFlash(void)
{
    CmsRet ret = check_access(__func__);
    if (ret != CMSRET_SUCCESS)
        return ret;
    cms::KeyValues kv;
    if (cms::mdm_read(kv) != 0)
        return CMSRET_INTERNAL_ERROR;
    return cms::mdm_store(kv) == 0 ? CMSRET_SUCCESS : CMSRET_INTERNAL_ERROR;
}

} // extern "C"
