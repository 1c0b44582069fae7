// The reconnect back-off: the pauses between tries to get back on the bus.
#include "ostrel_state.h"

#include "bus_link.h"

#include <vector>

namespace
{

TEST(ReconnectDelay, DoublesUpToTheLongestPause)
{
    const struct {
        int now, next;
    } cases[] = {{100, 200}, {200, 400}, {800, 1600}, {1000, 2000}, {1600, 2000}, {2000, 2000}};
    for (const auto &c : cases)
        EXPECT_EQ(reconnect_next_delay(c.now), c.next) << c.now;
}

// Tries that fail `failures` times, then succeed.
int g_failures;
int g_tries;

int scripted_rejoin()
{
    ++g_tries;
    return g_tries <= g_failures ? UBUS_STATUS_CONNECTION_FAILED : 0;
}

class Reconnect : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        uloop_init();
        reset_ostrel_globals();
        ctx.sock.fd = -1;
        saved_rejoin = bus_rejoin;
        bus_rejoin = scripted_rejoin;
        g_tries = 0;
    }
    void TearDown() override
    {
        uloop_timeout_cancel(&reconnect_timer);
        bus_rejoin = saved_rejoin;
        reset_ostrel_globals();
        uloop_done();
    }

    // Loses the connection and runs the tries as their timer comes due (without waiting for
    // it); the pauses planned, in order, until a try succeeds.
    std::vector<int> pauses_until_back()
    {
        std::vector<int> pauses;
        connection_lost_cb(&ctx);
        while (reconnect_timer.pending) {
            pauses.push_back(static_cast<int>(uloop_timeout_remaining64(&reconnect_timer) + 5) /
                             10 * 10);
            uloop_timeout_cancel(&reconnect_timer);
            reconnect_cb(&reconnect_timer);
        }
        return pauses;
    }

    struct ubus_context ctx {
    };
    int (*saved_rejoin)() = nullptr;
};

TEST_F(Reconnect, PausesGrowWhileTriesFailAndStartOverOnceBack)
{
    g_failures = 7;
    EXPECT_EQ(pauses_until_back(), (std::vector<int>{100, 100, 200, 400, 800, 1600, 2000, 2000}));
    EXPECT_EQ(g_tries, 8);
    // The next loss starts from the first pause again.
    g_tries = 0;
    g_failures = 1;
    EXPECT_EQ(pauses_until_back(), (std::vector<int>{100, 100}));
    EXPECT_EQ(g_tries, 2);
}

TEST_F(Reconnect, AFirstTryThatSucceedsPlansNoOther)
{
    g_failures = 0;
    EXPECT_EQ(pauses_until_back(), std::vector<int>{100});
    EXPECT_EQ(g_tries, 1);
}

} // namespace
