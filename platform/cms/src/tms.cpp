// Time stamps: the monotonic clock, moved by the test offset of cms_host.h.
#include "cms_internal.h"

#include <cstdlib>
#include <ctime>

namespace
{
// Offset of this process alone, added to the one in the file.
SINT32 g_offset = 0;

SINT32 file_offset()
{
    std::string text;
    // Read again for every time stamp, so an edit reaches running processes; an unreadable file
    // counts as 0.
    if (cms::read_file(cms::root_path(CMS_CLOCK_OFFSET_FILE), text) != 0)
        return 0;
    return static_cast<SINT32>(std::strtol(text.c_str(), nullptr, 10));
}
} // namespace

extern "C" {

void cmsTms_setOffset(SINT32 seconds)
{
    g_offset = seconds;
}

SINT32 cmsTms_getOffset(void)
{
    return g_offset + file_offset();
}

void cmsTms_get(CmsTimestamp *tms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Unsigned wraparound makes negative offsets work: 100 s with -10 gives 90.
    tms->sec = static_cast<UINT32>(ts.tv_sec) + static_cast<UINT32>(cmsTms_getOffset());
    tms->nsec = static_cast<UINT32>(ts.tv_nsec);
}

void cmsTms_delta(const CmsTimestamp *newTms, const CmsTimestamp *oldTms, CmsTimestamp *deltaTms)
{
    UINT32 sec = newTms->sec - oldTms->sec;
    UINT32 nsec;
    if (newTms->nsec >= oldTms->nsec) {
        nsec = newTms->nsec - oldTms->nsec;
    } else {
        // Borrows a second: 5 s 100 ns minus 3 s 900 ns gives 1 s 999999200 ns.
        nsec = 1000000000u - (oldTms->nsec - newTms->nsec);
        sec -= 1;
    }
    deltaTms->sec = sec;
    deltaTms->nsec = nsec;
}

} // extern "C"
