/*
 * Hands SIGUSR1 from its handler to the loop through one flag, so signals that arrive before the
 * flag is taken merge into one request.
 */
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace
{

volatile sig_atomic_t g_dump_requested = 0;

void on_sigusr1(int)
{
    g_dump_requested = 1;
}

} // namespace

void tarnel_install_signals()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    // The loop's select is never restarted, so the signal still ends its wait at once.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

bool tarnel_take_dump_request()
{
    if (g_dump_requested == 0)
        return false;
    g_dump_requested = 0;
    return true;
}

bool tarnel_dump_pending()
{
    return g_dump_requested != 0;
}

void tarnel_pause_ms(unsigned ms)
{
    struct timespec left = {static_cast<time_t>(ms / 1000),
                            static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the unslept time in left, so the next round sleeps just the
    // remainder instead of starting the pause over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
