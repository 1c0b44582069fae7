// The fleet model against the daemon: for a small fleet, each gateway's moments as the model
// computes them are the ones the daemon's start-up and timetable give for the same seeds.
#include "clock.h"
#include "decision_fixture.h"
#include "fleet.h"
#include "random_moment.h"

#include <set>

namespace
{

std::string mac_text(const unsigned char *mac)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

uint32_t time_of_day(const struct tm &t)
{
    return static_cast<uint32_t>(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec);
}

class FleetModel : public decision_test::UtcGatewayRoot
{
  protected:
    void TearDown() override
    {
        tarnel_random_source_fix(nullptr);
        UtcGatewayRoot::TearDown();
    }

    // Starts the daemon's configuration on a gateway with this base MAC address; windows
    // other than the data model's defaults are written into its data model.
    void start_gateway(const fleet::device &d, const fleet::scenario &sc)
    {
        cmsMdm_cleanup();
        std::string text = "device.baseMac=" + mac_text(d.mac) + "\n";
        if (sc.policy_minutes != 120)
            text += "autoUpgrade.dlPolicyDuration=" + std::to_string(sc.policy_minutes) + "\n";
        if (sc.fw_minutes != 120)
            text += "autoUpgrade.checkDuration=" + std::to_string(sc.fw_minutes) + "\n";
        write_file("/data/mdm.conf", text);
        ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shmId), CMSRET_SUCCESS);
        ASSERT_EQ(tarnel_init(), 0);
    }
};

TEST_F(FleetModel, MomentsAreTheDaemonsForTheSameSeeds)
{
    const fleet::settings s;
    for (const char *name : {"power-return", "spread-boots", "power-return-60min"}) {
        const fleet::scenario &sc = *fleet::find_scenario(name);
        for (uint64_t i = 0; i < 20; ++i) {
            SCOPED_TRACE(std::string(name) + " gateway " + std::to_string(i * 7919));
            const fleet::device d = fleet::make_device(s, i * 7919);
            const fleet::moments m = fleet::simulate(d, sc, s);
            start_gateway(d, sc);
            ASSERT_EQ(g_up_mdm.dlPolicyHour, s.policy_hour);
            ASSERT_EQ(g_up_mdm.dlPolicyDuration, sc.policy_minutes);
            ASSERT_EQ(g_up_mdm.checkHour, s.check_hour);
            ASSERT_EQ(g_up_mdm.checkDuration, sc.fw_minutes);

            // The first plan, 60 s after start-up, with the system's random word of the model.
            tarnel_clock_set(m.boot + 60);
            tarnel_random_source_fix(&d.policy_word);
            tarnel_policy_timer(nullptr);
            EXPECT_EQ(g_up_conf.dlPolicyDelay, m.policy_delay);
            ASSERT_EQ(cron_lines().size(), 1u);
            EXPECT_NE(cron_lines()[0].find(" -d " + std::to_string(m.policy_delay) + " -a "),
                      std::string::npos)
                << cron_lines()[0];
            EXPECT_EQ(time_of_day(g_up_conf.checkPolicyTime), (m.policy_request + 60) % fleet::DAY);
            // The day of the check: the counted day, or the day before for a gateway that
            // started before that day's window (it checks again a day later).
            struct tm check = g_up_conf.checkPolicyTime;
            const int64_t at = timegm(&check), expected = m.check;
            EXPECT_TRUE(at == expected || at + fleet::DAY == expected) << at << " " << expected;

            // The check finds an upgrade and draws the firmware moment.
            tarnel_clock_set(m.check);
            tarnel_random_source_fix(&d.fw_word);
            uint32_t ms = 0;
            tarnel_calc_timer_delay(g_up_mdm.checkHour, g_up_mdm.checkDuration, 0, 0, 2, &ms);
            ASSERT_TRUE(m.downloads);
            EXPECT_EQ(time_of_day(g_up_conf.dlFwTime), m.fw_start);
        }
    }
}

// Gateways booting in the same second: the daemon's seed spreads them over the window, the
// time alone puts them all on one moment.
TEST(FleetSeeding, PowerReturnSpreadsOnlyWithTheDaemonsSeed)
{
    const fleet::settings s;
    struct row {
        const char *scenario;
        size_t min_distinct, max_distinct;
    } rows[] = {
        // 1000 uniform draws of 7080 moments give about 933 distinct ones.
        {"power-return", 900, 1000},
        {"power-return-naive", 1, 1},
        {"ideal", 900, 1000},
    };
    for (const row &r : rows) {
        const fleet::scenario &sc = *fleet::find_scenario(r.scenario);
        std::set<uint32_t> requests, downloads;
        for (uint64_t i = 0; i < 1000; ++i) {
            fleet::moments m = fleet::simulate(fleet::make_device(s, i), sc, s);
            EXPECT_LT(m.policy_delay, tarnel_window_span(sc.policy_minutes));
            EXPECT_LT(m.fw_offset, tarnel_window_span(sc.fw_minutes));
            requests.insert(m.policy_request);
            downloads.insert(m.fw_start);
        }
        EXPECT_GE(requests.size(), r.min_distinct) << r.scenario;
        EXPECT_LE(requests.size(), r.max_distinct) << r.scenario;
        EXPECT_GE(downloads.size(), r.min_distinct) << r.scenario;
        EXPECT_LE(downloads.size(), r.max_distinct) << r.scenario;
    }
}

TEST(FleetSeeding, TenPercentEligibleDownload)
{
    const fleet::settings s;
    fleet::day_counts c;
    fleet::count_devices(*fleet::find_scenario("power-return-10pct"), s, 0, 5000, c);
    uint64_t requests = 0, downloads = 0;
    for (uint32_t k = 0; k < fleet::DAY; ++k) {
        requests += c.policy[k];
        downloads += c.fw[k];
    }
    EXPECT_EQ(requests, 5000u);
    EXPECT_EQ(downloads, 500u);
}

// Window lengths from the data model or a policy file: the draw never divides by zero.
TEST(FleetSeeding, WindowSpans)
{
    const struct {
        uint32_t minutes, span;
    } rows[] = {{0, 0}, {2, 0}, {3, 60}, {60, 3480}, {120, 7080}, {1073741826u, 0}, {~0u, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(tarnel_window_span(r.minutes), r.span) << r.minutes;
        srand(1);
        EXPECT_LT(tarnel_window_draw(r.minutes), r.span == 0 ? 1 : r.span) << r.minutes;
    }
}

TEST(FleetFigures, WindowAndConcurrency)
{
    std::vector<uint32_t> series(fleet::DAY, 0);
    series[7200] = 3;  // 02:00:00
    series[7259] = 4;  // 02:00:59
    series[7260] = 6;  // 02:01:00
    series[7261] = 6;  // 02:01:01
    series[7400] = 1;  // 02:03:20
    series[86399] = 5; // 23:59:59, outside the window
    fleet::window_figures f = fleet::figures(series, 7200, 3600);
    EXPECT_EQ(f.total, 20u);
    EXPECT_EQ(f.peak, 6u);
    EXPECT_EQ(f.peak_second, 7260u);
    EXPECT_DOUBLE_EQ(f.mean, 20.0 / 3600);
    EXPECT_EQ(f.busiest_minute, 12u);
    EXPECT_EQ(f.busiest_minute_start, 7260u);

    // Downloads of 1.5 s: those started in the last two whole seconds run at once. Over
    // midnight the last second of the day and the first of the next add up.
    EXPECT_EQ(fleet::peak_concurrent(series, 1.5), 12u);
    series[0] = 8;
    EXPECT_EQ(fleet::peak_concurrent(series, 1.5), 13u);
    EXPECT_EQ(fleet::peak_concurrent(series, 60), 16u);
}

} // namespace
