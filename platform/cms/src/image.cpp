// Image calls of the host platform: the host image format of cms_host.h and the flash file.
#include "cms_internal.h"

#include <cstring>

namespace
{

// The platform's configuration file: XML whose root element is <GatewayConfig>. Only the
// first 64 bytes are looked at.
const char kConfigRoot[] = "<GatewayConfig";
const size_t kConfigWindow = 64;

uint32_t get_be32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

void put_be32(char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<char>(v >> (24 - 8 * i));
}

// The header of a host image: magic, payload length matching the buffer, terminated version.
bool is_host_image_header(const char *image, UINT32 len)
{
    if (image == nullptr || len < CMS_HOST_IMAGE_HEADER_LEN)
        return false;
    if (std::memcmp(image, CMS_HOST_IMAGE_MAGIC, 8) != 0)
        return false;
    if (get_be32(image + 8) != len - CMS_HOST_IMAGE_HEADER_LEN)
        return false;
    return memchr(image + 12, '\0', CMS_HOST_IMAGE_VERSION_LEN) != nullptr;
}

bool is_host_image(const char *image, UINT32 len)
{
    if (!is_host_image_header(image, len))
        return false;
    const char *payload = image + CMS_HOST_IMAGE_HEADER_LEN;
    UINT8 digest[32];
    if (cmsImg_sha256(payload, len - CMS_HOST_IMAGE_HEADER_LEN, digest) != 0)
        return false;
    return std::memcmp(digest, image + 44, 32) == 0;
}

// Whole-image check of a buffer whose header is a host image's. An image buffer of the
// allocator is sealed before it is hashed, so the bytes found valid are the bytes that stay:
// it remains read-only, marked validated, until it is freed. Any other buffer is only checked.
bool seal_and_check(const char *image, UINT32 len)
{
    const bool sealed = cms::mem_seal(image);
    const bool valid = is_host_image(image, len);
    if (sealed && valid)
        cms::mem_set_validated(image, len);
    else if (sealed)
        cms::mem_unseal(image);
    return valid;
}

// True when the buffer holds a whole image now and cannot change before the write is done.
// A buffer that validation sealed and marked for this length is read-only since it was
// hashed: checking it again would find the same bytes. Any other buffer is hashed again here,
// as a gateway's flash writer does; an image buffer of the allocator is sealed first and
// `*sealed_here` says so, for the caller to unseal it after the write.
bool check_before_write(const char *image, UINT32 len, bool *sealed_here)
{
    *sealed_here = false;
    if (!is_host_image_header(image, len))
        return false;
    if (cms::mem_is_validated(image, len))
        return true;
    *sealed_here = cms::mem_seal(image);
    return is_host_image(image, len);
}

} // namespace

extern "C" {

UBOOL8 cmsImg_isConfigFileLikely(const char *buf)
{
    if (buf == nullptr || std::strncmp(buf, "<?xml", 5) != 0)
        return 0;
    size_t n = strnlen(buf, kConfigWindow);
    size_t rlen = sizeof kConfigRoot - 1;
    for (size_t i = 0; i + rlen <= n; i++) {
        if (std::memcmp(buf + i, kConfigRoot, rlen) == 0)
            return 1;
    }
    return 0;
}

CmsImageFormat cmsImg_validateImage(const char *imagePtr, UINT32 imageLen, void *msgHandle)
{
    (void)msgHandle;
    if (imagePtr == nullptr)
        return CMS_IMAGE_FORMAT_INVALID;
    if (is_host_image_header(imagePtr, imageLen) && seal_and_check(imagePtr, imageLen))
        return CMS_IMAGE_FORMAT_FLASH;
    if (imageLen > kConfigWindow && cmsImg_isConfigFileLikely(imagePtr))
        return CMS_IMAGE_FORMAT_XML_CFG;
    return CMS_IMAGE_FORMAT_INVALID;
}

CmsRet cmsImg_writeValidatedImage_noReboot(char *imagePtr, UINT32 imageLen, CmsImageFormat format,
                                           void *msgHandle)
{
    (void)msgHandle;
    // Only a whole firmware image reaches the flash, and never bytes changed after validation.
    bool sealed_here = false;
    if (format != CMS_IMAGE_FORMAT_FLASH || imagePtr == nullptr ||
        !check_before_write(imagePtr, imageLen, &sealed_here)) {
        if (sealed_here)
            cms::mem_unseal(imagePtr);
        return CMSRET_INVALID_IMAGE;
    }
    int rc = cms::write_file_atomic(cms::root_path(CMS_FLASH_FILE), imagePtr, imageLen, 0644);
    if (sealed_here)
        cms::mem_unseal(imagePtr);
    if (rc != 0)
        return CMSRET_INTERNAL_ERROR;
    log_log(LOG_LEVEL_DEBUG, __func__, __LINE__, "flash written: %s, version %s", CMS_FLASH_FILE,
            imagePtr + 12);
    return CMSRET_SUCCESS;
}

char *cmsImg_buildHostImage(const char *payload, UINT32 payloadLen, const char *version,
                            UINT32 *imageLen)
{
    if (version == nullptr || std::strlen(version) >= CMS_HOST_IMAGE_VERSION_LEN ||
        imageLen == nullptr || (payload == nullptr && payloadLen > 0) ||
        payloadLen > 0xFFFFFFFFu - CMS_HOST_IMAGE_HEADER_LEN)
        return nullptr;
    UINT32 len = CMS_HOST_IMAGE_HEADER_LEN + payloadLen;
    auto *img = static_cast<char *>(cmsMem_alloc(len, ALLOC_ZEROIZE));
    if (img == nullptr)
        return nullptr;
    std::memcpy(img, CMS_HOST_IMAGE_MAGIC, 8);
    put_be32(img + 8, payloadLen);
    std::memcpy(img + 12, version, std::strlen(version));
    if (payloadLen > 0)
        std::memcpy(img + CMS_HOST_IMAGE_HEADER_LEN, payload, payloadLen);
    UINT8 digest[32];
    if (cmsImg_sha256(img + CMS_HOST_IMAGE_HEADER_LEN, payloadLen, digest) != 0) {
        cmsMem_free(img);
        return nullptr;
    }
    std::memcpy(img + 44, digest, 32);
    *imageLen = len;
    return img;
}

} // extern "C"
