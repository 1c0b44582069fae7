// SHA-256 of the host image format, through the system's libcrypto (EVP), which uses the CPU's
// hash instructions where there are any. The library is loaded on the first hash: linked in,
// its relocations alone would add some 400 KiB of private memory to every user of the platform
// library, the upgrade daemon included, which idles for days between two upgrades.
#include "cms_internal.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/macros.h>
#include <openssl/opensslv.h>

namespace
{

// The library of the headers this file was built with.
const char kCrypto[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);

struct crypto_api {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
};

// Stays loaded once loaded; a failure is logged once and leaves every hash failing.
const crypto_api *crypto()
{
    static crypto_api api;
    static bool tried = false;
    if (tried)
        return api.digest != nullptr && api.sha256 != nullptr ? &api : nullptr;
    tried = true;
    void *lib = dlopen(kCrypto, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
        api.digest = reinterpret_cast<decltype(&EVP_Digest)>(dlsym(lib, "EVP_Digest"));
        api.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(dlsym(lib, "EVP_sha256"));
    }
    if (api.digest == nullptr || api.sha256 == nullptr) {
        log_log(LOG_LEVEL_ERR, __func__, __LINE__, "no SHA-256 from %s: %s", kCrypto, dlerror());
        return nullptr;
    }
    return &api;
}

} // namespace

extern "C" int cmsImg_sha256(const void *data, size_t len, UINT8 digest[32])
{
    const crypto_api *c = crypto();
    unsigned int n = 0;
    if (c == nullptr || c->digest(data, len, digest, &n, c->sha256(), nullptr) != 1 || n != 32)
        return -1;
    return 0;
}
