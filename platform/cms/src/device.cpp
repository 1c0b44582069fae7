// Device facts of the host gateway, read from the data-model file.
#include "cms_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" {

CmsRet devCtl_getRegionCode(UINT16 *regionCode)
{
    if (regionCode == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    std::string text = cms::mdm_value("device.regionCode", "");
    if (text.empty())
        return CMSRET_SUCCESS; // no code: the caller's value stays
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFF || text[0] == '-')
        return CMSRET_INTERNAL_ERROR;
    *regionCode = static_cast<UINT16>(v);
    return CMSRET_SUCCESS;
}

CmsRet devCtl_getBaseMacAddress(UINT8 *macAddress)
{
    if (macAddress == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    std::string text = cms::mdm_value("device.baseMac", "02:00:00:00:00:01");
    unsigned int b[6];
    char extra;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &extra) != 6)
        return CMSRET_INTERNAL_ERROR;
    for (int i = 0; i < 6; i++)
        macAddress[i] = static_cast<UINT8>(b[i]);
    return CMSRET_SUCCESS;
}

// The text stays valid until the next call.
const char *rg_getUpgradePolicyURL(void)
{
    static char url[256];
    std::string v = cms::mdm_value("device.defaultPolicyUrl", "");
    cmsUtl_strncpy(url, v.c_str(), sizeof url);
    return url;
}

} // extern "C"
