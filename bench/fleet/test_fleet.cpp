// The fleet model against the daemon: for a set of gateways, every moment the model gives (the
// policy fetches, the checks, the firmware downloads and their retries, day and time) is the
// one the daemon's start-up, policy check and download give for the same seeds and clock.
#include "clock.h"
#include "decision_fixture.h"
#include "fleet.h"
#include "random_moment.h"

#include <set>

namespace
{

struct event {
    enum kind { request, check, download } what;
    uint32_t t;
    bool ok; // answered, found, downloaded
};

class recorder : public fleet::gateway_events
{
  public:
    std::vector<event> events;
    void request(uint32_t t, bool answered) override
    {
        events.push_back({event::request, t, answered});
    }
    void check(uint32_t t, bool found) override { events.push_back({event::check, t, found}); }
    void download(uint32_t t, bool ok) override { events.push_back({event::download, t, ok}); }
};

std::string mac_text(const unsigned char *mac)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

const char *const kinds[] = {"request", "check", "download"};

class FleetModel : public decision_test::UtcGatewayRoot
{
  protected:
    const fleet::settings s;

    void TearDown() override
    {
        tarnel_random_source_fix(nullptr);
        tarnel_base_mac_follow_platform();
        UtcGatewayRoot::TearDown();
    }

    // A model second as the daemon's clock, and a moment the daemon stored as a model second.
    void clock_at(uint32_t t) { tarnel_clock_set(static_cast<time_t>(s.origin + t)); }
    int64_t model_time(struct tm t) const { return timegm(&t) - s.origin; }

    void fix_source(const fleet::device &d, const fleet::scenario &sc, unsigned draw)
    {
        uint32_t word = 0;
        if (fleet::source_word(d, sc, draw, &word))
            tarnel_random_source_fix(&word);
        else
            tarnel_random_source_fail();
    }

    // The model's events of gateway `d`, run on this test's timer list and root (it holds no
    // policy file while the model runs).
    std::vector<event> model_events(const fleet::device &d, const fleet::scenario &sc)
    {
        unlink(path(TARNEL_POLICY_FILE).c_str());
        recorder r;
        fleet::run_gateway(d, sc, s, r);
        tarnel_base_mac_follow_platform();
        return r.events;
    }

    // A fresh daemon on a gateway with this base MAC address (unreadable when the scenario
    // seeds by time alone) and the scenario's windows; the device offered version 1235.
    void start_gateway(const fleet::device &d, const fleet::scenario &sc)
    {
        cmsTmr_cleanup(&tmrHandle);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        cmsMdm_cleanup();
        reset_tarnel_globals();
        unlink(path(TARNEL_POLICY_FILE).c_str());
        write_mdm({{"device.baseMac",
                    sc.seed == fleet::seeding::time_only ? "unreadable" : mac_text(d.mac)},
                   {"device.defaultPolicyUrl", "http://127.0.0.1:1/policy.conf"},
                   {"autoUpgrade.policyUrl", "http://127.0.0.1:1/policy.conf"},
                   {"autoUpgrade.dlPolicyDuration", std::to_string(sc.policy_minutes)},
                   {"autoUpgrade.checkDuration", std::to_string(sc.fw_minutes)}});
        write_file(TARNEL_BOARDID, "BRD-7");
        write_file(TARNEL_SVN_INFO, "1234\n");
        ASSERT_EQ(tarnel_init(), 0);
        ASSERT_EQ(g_up_mdm.dlPolicyHour, s.policy_hour);
        ASSERT_EQ(g_up_mdm.checkHour, s.check_hour);
        ASSERT_EQ(g_up_mdm.dlPolicyDuration, sc.policy_minutes);
        ASSERT_EQ(g_up_mdm.checkDuration, sc.fw_minutes);
    }

    // Remaining seconds of a pending timer, or -1.
    int64_t pending_s(CmsEventHandler handler)
    {
        UINT32 ms = 0;
        return decision_test::pending(handler, &ms) ? (ms + 500) / 1000 : -1;
    }

    // Runs the daemon through the model's events of gateway `d`, up to `max_checks` checks:
    // each event's moment must be the one the daemon planned for it. Counts what was seen.
    void replay(const fleet::device &d, const fleet::scenario &sc, const std::vector<event> &ev,
                unsigned max_checks, std::map<std::string, unsigned> &seen)
    {
        start_gateway(d, sc);
        if (HasFatalFailure())
            return;
        // The first plan, 60 s after start-up.
        clock_at(d.boot + 60);
        fix_source(d, sc, 0);
        tarnel_policy_timer(nullptr);
        ASSERT_EQ(cron_lines().size(), 1u);
        EXPECT_NE(cron_lines()[0].find(" -d " + std::to_string(g_up_conf.dlPolicyDelay) + " -a "),
                  std::string::npos)
            << cron_lines()[0];
        int64_t next_check = model_time(g_up_conf.checkPolicyTime);
        int64_t next_fetch = next_check - 60; // the script's fetch after its wait
        int64_t next_fw = -1;
        unsigned draws = 0, checks = 0;
        bool retrying = false, downloaded = false;
        for (const event &e : ev) {
            SCOPED_TRACE(std::string(kinds[e.what]) + " at " + std::to_string(e.t));
            if (e.what == event::request) {
                ASSERT_EQ(e.t, next_fetch);
                if (retrying && e.ok)
                    write_file(TARNEL_POLICY_FILE, decision_test::offer_policy("REBOOT=SL\n"));
                continue;
            }
            if (e.what == event::download) {
                ASSERT_EQ(e.t, next_fw);
                if (e.ok) {
                    seen["downloaded"] += 1;
                    downloaded = true;
                    next_fw = -1;
                    continue;
                }
                // The image server does not answer: the daemon's own download fails.
                seen["failed download"] += 1;
                clock_at(e.t);
                cmsTmr_cancel(tmrHandle, tarnel_dl_fw, nullptr); // it fires
                tarnel_dl_fw(nullptr);
                next_fw = pending_s(tarnel_dl_fw);
                if (next_fw >= 0) {
                    seen["download retried"] += 1;
                    next_fw += e.t;
                }
                continue;
            }
            if (++checks > max_checks)
                return;
            ASSERT_EQ(e.t, next_check);
            if (!retrying && e.ok)
                write_file(TARNEL_POLICY_FILE, decision_test::offer_policy("REBOOT=SL\n"));
            const bool fresh_draw = e.ok && !downloaded;
            if (fresh_draw)
                fix_source(d, sc, ++draws);
            clock_at(e.t);
            tarnel_check_policy_exist(nullptr);
            EXPECT_FALSE(exists(TARNEL_POLICY_FILE));
            retrying = false;
            if (!e.ok && decision_test::pending(tarnel_download_policy)) {
                // The retry: a fetch after DL_POLICY's delay, and a check a minute after it.
                seen["policy retried"] += 1;
                next_fetch = e.t + pending_s(tarnel_download_policy);
                clock_at(static_cast<uint32_t>(next_fetch));
                cmsTmr_cancel(tmrHandle, tarnel_download_policy, nullptr); // it fires
                tarnel_download_policy(nullptr);
                next_check = next_fetch + pending_s(tarnel_check_policy_exist);
                retrying = true;
                continue;
            }
            if (!e.ok)
                seen["policy missed"] += 1;
            if (fresh_draw) {
                ASSERT_GE(pending_s(tarnel_dl_fw), 0);
                next_fw = model_time(g_up_conf.dlFwTime);
                seen[next_fw / fleet::DAY > e.t / fleet::DAY ? "download next day"
                                                             : "download same day"] += 1;
            }
            next_check = model_time(g_up_conf.checkPolicyTime);
            next_fetch = next_check - 60;
        }
    }
};

TEST_F(FleetModel, EveryMomentIsTheDaemonsForTheSameSeeds)
{
    struct row {
        const char *scenario;
        std::vector<const char *> must_see; // what the set of gateways goes through
    } rows[] = {
        {"power-return", {"download same day", "download next day", "downloaded"}},
        {"spread-boots", {"download same day", "download next day", "downloaded"}},
        {"power-return-60min", {"download same day", "downloaded"}},
        {"power-return-no-word", {"downloaded"}},
        {"power-return-naive", {"downloaded"}},
        {"policy-down-1h", {"policy retried", "policy missed", "downloaded"}},
        {"image-down-1h", {"failed download", "download retried", "downloaded"}},
    };
    for (const row &r : rows) {
        const fleet::scenario &sc = *fleet::find_scenario(r.scenario);
        std::map<std::string, unsigned> seen;
        for (uint64_t i = 0; i < 10; ++i) {
            SCOPED_TRACE(std::string(r.scenario) + " gateway " + std::to_string(i * 7919));
            const fleet::device d = fleet::make_device(s, sc, i * 7919);
            const std::vector<event> ev = model_events(d, sc);
            ASSERT_FALSE(ev.empty());
            replay(d, sc, ev, 4, seen);
            if (HasFatalFailure())
                return;
        }
        for (const char *what : r.must_see)
            EXPECT_GT(seen[what], 0u) << r.scenario << ": no gateway went through " << what;
    }
}

// The day of the download: a gateway whose check falls before the firmware window downloads
// the same day; one whose check falls inside it is planned for the next day and is planned
// anew at each day's check until its moment falls before that check.
TEST_F(FleetModel, DownloadDayFollowsTheCheck)
{
    const fleet::scenario &sc = *fleet::find_scenario("power-return");
    const uint32_t window_opens = fleet::DAY + s.check_hour * 3600;
    unsigned early = 0, late = 0;
    for (uint64_t i = 0; i < 400; ++i) {
        const std::vector<event> ev = model_events(fleet::make_device(s, sc, i), sc);
        ASSERT_GE(ev.size(), 3u);
        ASSERT_EQ(ev[1].what, event::check);
        const uint32_t first_check = ev[1].t;
        ASSERT_EQ(first_check / fleet::DAY, 1u);
        const event *dl = nullptr, *last_check = nullptr;
        for (const event &e : ev) {
            if (e.what == event::download) {
                dl = &e;
                break;
            }
            if (e.what == event::check)
                last_check = &e;
        }
        if (dl == nullptr)
            continue; // still waiting after the days followed
        if (first_check < window_opens) {
            ++early;
            EXPECT_EQ(dl->t / fleet::DAY, 1u) << "gateway " << i;
        } else {
            ++late;
            EXPECT_GE(dl->t / fleet::DAY, 2u) << "gateway " << i;
            // The last check before the download was the day before it, later in the day.
            EXPECT_EQ(last_check->t / fleet::DAY + 1, dl->t / fleet::DAY) << "gateway " << i;
            EXPECT_LT(dl->t % fleet::DAY, last_check->t % fleet::DAY) << "gateway " << i;
        }
    }
    EXPECT_GT(early, 150u);
    EXPECT_GT(late, 100u);
}

// The model's day-1 downloads against a probe of the same gateways through the daemon's plan
// and its firmware moment: the same count (about half the fleet checks after 03:00 and is
// planned for the next day).
TEST_F(FleetModel, DayOneDownloadsAreTheDaemonsCount)
{
    const fleet::scenario &sc = *fleet::find_scenario("power-return");
    const uint64_t n = 400;
    fleet::counts c;
    fleet::count_devices(sc, s, 0, n, c);

    start_gateway(fleet::make_device(s, sc, 0), sc);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t day1 = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const fleet::device d = fleet::make_device(s, sc, i);
        tarnel_base_mac_fix(d.mac);
        clock_at(d.boot + 60);
        fix_source(d, sc, 0);
        tarnel_policy_timer(nullptr);
        clock_at(static_cast<uint32_t>(model_time(g_up_conf.checkPolicyTime)));
        fix_source(d, sc, 1);
        uint32_t ms = 0;
        tarnel_calc_timer_delay(g_up_mdm.checkHour, g_up_mdm.checkDuration, 0, 0,
                                TARNEL_TIMER_DOWNLOAD_FW, &ms);
        day1 += model_time(g_up_conf.dlFwTime) / fleet::DAY == 1;
    }
    EXPECT_EQ(c.downloads[1], day1);
    EXPECT_GT(day1, n * 2 / 5);
    EXPECT_LT(day1, n * 3 / 5);
}

// Gateways booting in the same second: the daemon's seed spreads them over the window, the
// time alone puts them all on one moment.
TEST_F(FleetModel, PowerReturnSpreadsOnlyWithTheDaemonsSeed)
{
    struct row {
        const char *scenario;
        size_t min_distinct, max_distinct;
    } rows[] = {
        // 1000 uniform draws of 7080 moments give about 933 distinct ones.
        {"power-return", 900, 1000},
        // Without the random word the MAC address still tells the seeds apart.
        {"power-return-no-word", 900, 1000},
        {"power-return-naive", 1, 1},
        {"ideal", 900, 1000},
    };
    for (const row &r : rows) {
        const fleet::scenario &sc = *fleet::find_scenario(r.scenario);
        std::set<uint32_t> requests;
        for (uint64_t i = 0; i < 1000; ++i) {
            const std::vector<event> ev = model_events(fleet::make_device(s, sc, i), sc);
            ASSERT_FALSE(ev.empty());
            requests.insert(ev[0].t);
            EXPECT_LT(ev[0].t % fleet::DAY - s.policy_hour * 3600,
                      tarnel_window_span(sc.policy_minutes));
        }
        EXPECT_GE(requests.size(), r.min_distinct) << r.scenario;
        EXPECT_LE(requests.size(), r.max_distinct) << r.scenario;
    }
}

TEST_F(FleetModel, OnlyTheEligibleDownload)
{
    fleet::counts c;
    fleet::count_devices(*fleet::find_scenario("power-return-10pct"), s, 0, 2000, c);
    uint64_t day1_requests = 0, downloads = 0, started = 0;
    for (uint32_t k = fleet::DAY; k < 2 * fleet::DAY; ++k)
        day1_requests += c.policy[k];
    for (uint64_t n : c.downloads)
        downloads += n;
    for (const auto &f : c.fw) {
        for (uint32_t n : f)
            started += n;
    }
    EXPECT_EQ(day1_requests, 2000u);
    EXPECT_EQ(c.eligible, 200u);
    EXPECT_EQ(downloads + c.left_over, 200u);
    EXPECT_EQ(started, c.downloads[0] + c.downloads[1] + c.downloads[2]);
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

TEST(FleetFigures, WindowAndDownloadsUnderWay)
{
    std::vector<uint32_t> series(fleet::DETAIL, 0);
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
    EXPECT_EQ(f.p50, 0u);
    EXPECT_EQ(f.p999, 3u); // the 3597th of the 3600 seconds in order

    // Downloads of 1.5 s on the slowest links, 60 s on the next: those started in the last two
    // (sixty) whole seconds run at once; the fastest links' are counted from their start.
    fleet::counts c;
    c.fw[0] = series;
    c.fw[1][86399] = 2;
    c.fw[1][86400] = 1; // over midnight into day 1
    const double seconds[fleet::LINK_CLASSES] = {1.5, 60, 1, 1};
    std::vector<double> gbit;
    std::vector<uint32_t> n = fleet::in_flight(c, seconds, &gbit);
    EXPECT_EQ(n[7261], 12u);
    EXPECT_EQ(n[7262], 6u);
    EXPECT_EQ(n[86400], 5u + 3u);
    EXPECT_EQ(n[86401], 3u);
    EXPECT_DOUBLE_EQ(gbit[86400],
                     5 * fleet::LINKS[0].mbit / 1000 + 3 * fleet::LINKS[1].mbit / 1000);
}

// A server of fixed capacity shares it fairly, each download held to its link; a download
// past the time limit fails and is retried once, ten minutes later, as the daemon does (its
// late test reads the clock in UTC, as the fleet program runs it).
TEST_F(FleetModel, ServerOfFixedCapacity)
{
    const fleet::scenario &sc = *fleet::find_scenario("power-return");
    const double slow = fleet::LINKS[0].mbit * 1e6, fast = fleet::LINKS[3].mbit * 1e6;
    const double bits = 30 * slow; // 30 s on the slowest link
    struct row {
        const char *what;
        uint32_t slow_n, fast_n;
        double capacity_gbit;
        uint32_t timeout;
        uint32_t longest;
        uint64_t timed_out, retried, gave_up;
    } rows[] = {
        {"enough for all links", 10, 0, 1, 1800, 30, 0, 0, 0},
        {"ten share one link", 10, 0, slow / 1e9, 1800, 300, 0, 0, 0},
        {"the slow link leaves the rest to the fast one", 1, 1, (slow + 100e6) / 1e9, 1800, 30, 0,
         0, 0},
        {"equal shares below both links", 1, 1, 2 * slow / 1e9, 1800, 30, 0, 0, 0},
        {"past the limit: retried once, then given up", 10, 0, slow / 1e9, 100, 0, 20, 10, 10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fleet::counts c;
        c.fw[0][1000] = r.slow_n;
        c.fw[3][1000] = r.fast_n;
        c.downloads[0] = r.slow_n + r.fast_n;
        c.eligible = r.slow_n + r.fast_n;
        fleet::capacity_run run = fleet::share_capacity(c, sc, s, bits, r.capacity_gbit, r.timeout);
        EXPECT_EQ(run.longest, r.longest);
        EXPECT_EQ(run.timed_out, r.timed_out);
        EXPECT_EQ(run.retried, r.retried);
        EXPECT_EQ(run.gave_up, r.gave_up);
        EXPECT_EQ(run.in_flight[1000], r.slow_n + r.fast_n);
        if (r.gave_up == 0)
            EXPECT_EQ(run.done99, 1000 + r.longest - 1);
        else
            EXPECT_EQ(run.done99, -1);
    }
    (void)fast;
}

} // namespace
