// Platform allocator. The host has no shared memory: ALLOC_SHARED_MEM takes the heap too.
#include "cms_internal.h"

#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <sys/mman.h>

namespace
{

// A buffer this large is a firmware image that is about to be filled whole: its pages are
// faulted in by one call instead of one fault per page while the image arrives.
const size_t kPrefaultMin = 4u << 20;

void prefault(void *p, size_t n)
{
    const uintptr_t page = 4096;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    // Advice only: a kernel without it faults the pages in as they are written.
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

} // namespace

extern "C" {

MdmLibraryContext mdmLibCtx = {ALLOC_SHARED_MEM};

void *cmsMem_alloc(UINT32 size, UINT32 allocFlags)
{
    size_t n = size == 0 ? 1 : size;
    if (allocFlags & ALLOC_ZEROIZE)
        return std::calloc(1, n);
    void *p = std::malloc(n);
    if (p != nullptr && n >= kPrefaultMin)
        prefault(p, n);
    return p;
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
