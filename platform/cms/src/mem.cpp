// Platform allocator. The host has no shared memory: ALLOC_SHARED_MEM takes the heap too.
//
// Large buffers are firmware images. They get a mapping of their own, page-aligned and
// followed by an inaccessible guard page, so that the image check can seal the very pages it
// hashed (read-only until cmsMem_free) and the flash writer can tell that a buffer has not
// changed since it was validated.
#include "cms_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GW_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GW_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GW_POISON(p, n) ((void)(p), (void)(n))
#define GW_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace
{

// From this size on a buffer is an image, about to be filled whole: its pages are also
// faulted in by one call instead of one fault per page while the image arrives.
const size_t kImageMin = 4u << 20;

struct image_map {
    char *base;       // what cmsMem_alloc returned
    size_t size;      // bytes asked for
    size_t mapped;    // whole pages from base, the guard page not counted
    bool sealed;      // read-only
    UINT32 validated; // bytes found a valid image since the seal; 0 for none
};

std::mutex g_maps_lock;
std::vector<image_map> g_maps;

size_t page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The entry of `p` (as returned by cmsMem_alloc), or nullptr; g_maps_lock held.
image_map *find_map(const void *p)
{
    for (image_map &m : g_maps) {
        if (m.base == p)
            return &m;
    }
    return nullptr;
}

void *map_image(size_t n)
{
    const size_t page = page_size();
    if (n > SIZE_MAX - 2 * page)
        return nullptr;
    const size_t mapped = (n + page - 1) / page * page;
    void *p = mmap(nullptr, mapped + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    auto *base = static_cast<char *>(p);
    if (mprotect(base, mapped, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, mapped + page);
        return nullptr;
    }
    // Advice only: a kernel without it faults the pages in as they are written.
    madvise(base, mapped, MADV_POPULATE_WRITE);
    // The slack behind the buffer stays accessible to the hardware; the sanitizer still
    // reports a byte touched there.
    GW_POISON(base + n, mapped - n);
    try {
        std::lock_guard<std::mutex> hold(g_maps_lock);
        g_maps.push_back(image_map{base, n, mapped, false, 0});
    } catch (...) {
        munmap(base, mapped + page);
        return nullptr;
    }
    return base;
}

// True when `buf` was an image mapping, now gone.
bool unmap_image(void *buf)
{
    std::lock_guard<std::mutex> hold(g_maps_lock);
    image_map *m = find_map(buf);
    if (m == nullptr)
        return false;
    GW_UNPOISON(m->base, m->mapped);
    munmap(m->base, m->mapped + page_size());
    *m = g_maps.back();
    g_maps.pop_back();
    return true;
}

} // namespace

namespace cms
{

bool mem_seal(const void *p)
{
    std::lock_guard<std::mutex> hold(g_maps_lock);
    image_map *m = find_map(p);
    if (m == nullptr || mprotect(m->base, m->mapped, PROT_READ) != 0)
        return false;
    m->sealed = true;
    m->validated = 0;
    return true;
}

void mem_unseal(const void *p)
{
    std::lock_guard<std::mutex> hold(g_maps_lock);
    image_map *m = find_map(p);
    if (m == nullptr || !m->sealed || mprotect(m->base, m->mapped, PROT_READ | PROT_WRITE) != 0)
        return;
    m->sealed = false;
    m->validated = 0;
}

void mem_set_validated(const void *p, UINT32 len)
{
    std::lock_guard<std::mutex> hold(g_maps_lock);
    image_map *m = find_map(p);
    if (m != nullptr && m->sealed && len <= m->size)
        m->validated = len;
}

bool mem_is_validated(const void *p, UINT32 len)
{
    std::lock_guard<std::mutex> hold(g_maps_lock);
    const image_map *m = find_map(p);
    return m != nullptr && m->sealed && len > 0 && m->validated == len;
}

} // namespace cms

extern "C" {

MdmLibraryContext mdmLibCtx = {ALLOC_SHARED_MEM};

void *cmsMem_alloc(UINT32 size, UINT32 allocFlags)
{
    size_t n = size == 0 ? 1 : size;
    if (n >= kImageMin)
        return map_image(n); // zero-filled either way
    if (allocFlags & ALLOC_ZEROIZE)
        return std::calloc(1, n);
    return std::malloc(n);
}

void cmsMem_free(void *buf)
{
    if (buf == nullptr || unmap_image(buf))
        return;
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
