// SHA-256 of the host image format, through the system's crypto library (which uses the
// CPU's hash instructions where there are any).
#include "cms_internal.h"

#include <openssl/evp.h>

extern "C" int cmsImg_sha256(const void *data, size_t len, UINT8 digest[32])
{
    unsigned int n = 0;
    if (EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr) != 1 || n != 32)
        return -1;
    return 0;
}
