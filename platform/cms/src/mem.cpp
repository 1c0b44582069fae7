// Platform allocator. The host has no shared memory: ALLOC_SHARED_MEM takes the heap too.
#include "cms_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {

MdmLibraryContext mdmLibCtx = {ALLOC_SHARED_MEM};

void *cmsMem_alloc(UINT32 size, UINT32 allocFlags)
{
    size_t n = size == 0 ? 1 : size;
    if (allocFlags & ALLOC_ZEROIZE)
        return std::calloc(1, n);
    return std::malloc(n);
}

void cmsMem_free(void *buf)
{
    std::free(buf);
}

char *cmsMem_strdupFlags(const char *str, UINT32 flags)
{
    if (str == nullptr)
        return nullptr;
    size_t len = std::strlen(str);
    if (len >= 0xFFFFFFFFu)
        return nullptr;
    auto *copy = static_cast<char *>(cmsMem_alloc(static_cast<UINT32>(len + 1), flags));
    if (copy != nullptr)
        std::memcpy(copy, str, len + 1);
    return copy;
}

char *cmsMem_strdup(const char *str)
{
    return cmsMem_strdupFlags(str, 0);
}

} // extern "C"
