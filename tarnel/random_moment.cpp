/*
 * Mixes the clock, the base MAC address and a word of /dev/urandom into the seed for srand(), then
 * maps rand() to an offset inside a window. Seeding has to come before drawing, because the draw
 * just advances rand()'s current state. Both device inputs pass through readers that the
 * file-level overrides can replace, which keeps the seed and span arithmetic free of device
 * access.
 */
#include "random_moment.h"

#include "clock.h"
#include "holders.h"
#include "tarnel.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{
bool g_source_fixed = false;
bool g_source_failed = false;
uint32_t g_source_word = 0;
bool g_mac_fixed = false;
bool g_mac_readable = false;
unsigned char g_mac[6] = {0};

bool read_random_word(uint32_t *word)
{
    if (g_source_fixed) {
        *word = g_source_word;
        return !g_source_failed;
    }
    tarnel::unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    // A short read counts as a failure, so a partly filled word never enters the seed.
    return read(fd.get(), word, sizeof *word) == static_cast<ssize_t>(sizeof *word);
}

bool read_base_mac(unsigned char *mac)
{
    if (!g_mac_fixed)
        return devCtl_getBaseMacAddress(mac) == CMSRET_SUCCESS;
    for (int i = 0; i < 6; ++i)
        mac[i] = g_mac[i];
    return g_mac_readable;
}
} // namespace

uint32_t tarnel_random_seed(uint32_t now, const unsigned char *mac, const uint32_t *entropy)
{
    uint32_t seed = now;
    if (mac != nullptr) {
        // Unsigned arithmetic wraps harmlessly here. The last byte is added unmultiplied, so
        // addresses ending in 5 and 6 give seeds one apart before the entropy is mixed in.
        for (int i = 0; i < 6; ++i)
            seed = seed * 31u + mac[i];
    }
    if (entropy != nullptr)
        seed ^= *entropy;
    return seed;
}

void tarnel_seed_random()
{
    UINT8 mac[6] = {0};
    bool have_mac = read_base_mac(mac);
    uint32_t word = 0;
    bool have_word = read_random_word(&word);
    srand(tarnel_random_seed(static_cast<uint32_t>(tarnel_clock_now()), have_mac ? mac : nullptr,
                             have_word ? &word : nullptr));
}

uint32_t tarnel_window_span(uint32_t minutes)
{
    // A length from the data model or a policy file can be anything: one whose seconds wrap
    // would give a modulus of 0.
    if (minutes <= 2 || minutes > (UINT32_MAX - 120) / 60)
        return 0;
    // 60 minutes give 3480, so the latest draw is second 3479, 121 seconds before the window
    // closes.
    return minutes * 60 - 120;
}

uint32_t tarnel_window_draw(uint32_t minutes)
{
    uint32_t span = tarnel_window_span(minutes);
    // The zero test also prevents a division by zero.
    return span != 0 ? static_cast<uint32_t>(rand()) % span : 0;
}

void tarnel_random_source_fix(const uint32_t *word)
{
    g_source_fixed = word != nullptr;
    g_source_failed = false;
    g_source_word = word != nullptr ? *word : 0;
}

void tarnel_random_source_fail()
{
    g_source_fixed = true;
    g_source_failed = true;
    g_source_word = 0;
}

void tarnel_base_mac_fix(const unsigned char *mac)
{
    g_mac_fixed = true;
    g_mac_readable = mac != nullptr;
    for (int i = 0; i < 6; ++i)
        g_mac[i] = mac != nullptr ? mac[i] : 0;
}

void tarnel_base_mac_follow_platform()
{
    g_mac_fixed = false;
}
