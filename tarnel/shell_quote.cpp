#include "shell_quote.h"

#include "tarnel.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tarnel
{
std::string shell_quote(const char *text)
{
    std::string out = "'";
    for (const char *p = text ? text : ""; *p != '\0'; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += '\'';
    return out;
}
} // namespace tarnel

void tarnel_seed_random()
{
    uint32_t seed = static_cast<uint32_t>(time(nullptr));
    UINT8 mac[6] = {0};
    if (devCtl_getBaseMacAddress(mac) == CMSRET_SUCCESS) {
        for (int i = 0; i < 6; ++i)
            seed = seed * 31u + mac[i];
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint32_t r = 0;
        if (read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
            seed ^= r;
        close(fd);
    }
    srand(seed);
}
