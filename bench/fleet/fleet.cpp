#include "fleet.h"

#include "clock.h"
#include "download.h"
#include "random_moment.h"
#include "tarnel.h"

#include <algorithm>
#include <cmath>
#include <cms_host.h>
#include <cstdlib>
#include <deque>
#include <string>
#include <unistd.h>

namespace fleet
{

const link_class LINKS[LINK_CLASSES] = {{10, 20}, {30, 30}, {100, 35}, {300, 15}};

namespace
{

// splitmix64: the fleet's own generator.
uint64_t mix(uint64_t z)
{
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

const uint64_t MAC_BASE = 0x001122000000ull;
const uint32_t MAC_STEP = 8;
// What every device reads in the scenario of one word for all.
const uint32_t SAME_WORD = 0x6d2b79f5u;

std::string g_root;

void silent(CmsLogLevel, const char *, const char *) {}

// The daemon's clock at model second `t`.
void clock_at(const settings &s, uint32_t t)
{
    tarnel_clock_set(static_cast<time_t>(s.origin + t));
}

// A moment the daemon stored (UTC broken-down time) as a model second.
uint32_t model_time(const settings &s, struct tm t)
{
    return static_cast<uint32_t>(timegm(&t) - s.origin);
}

// What the random source gives the device at its draw number `draw`.
void fix_source(const device &d, const scenario &sc, unsigned draw)
{
    uint32_t word = 0;
    if (source_word(d, sc, draw, &word))
        tarnel_random_source_fix(&word);
    else
        tarnel_random_source_fail();
}

// The first plan, 60 s after start-up, as tarnel_policy_timer makes it (the crontab line
// aside): the policy delay, and the check a minute after the script's wait.
uint32_t first_plan(const device &d, const scenario &sc, const settings &s)
{
    clock_at(s, d.boot + 60);
    uint32_t delay = 0;
    if (sc.seed == seeding::ideal) {
        uint32_t span = tarnel_window_span(sc.policy_minutes);
        delay = span != 0 ? static_cast<uint32_t>(ideal_word(d, 0) % span) : 0;
    } else {
        fix_source(d, sc, 0);
        tarnel_seed_random();
        delay = tarnel_window_draw(sc.policy_minutes);
    }
    g_up_conf.dlPolicyDelay = delay;
    tarnel_plan_check_policy(s.policy_hour, delay + 60, false);
    return model_time(s, g_up_conf.checkPolicyTime);
}

// DOWNLOAD_FW as the check at `t` arms it. The ideal draw takes a uniform offset and lets the
// timetable place it with the same rule (the check-policy kind takes the offset as given).
uint32_t firmware_moment(const device &d, const scenario &sc, const settings &s, uint32_t t,
                         unsigned draw)
{
    clock_at(s, t);
    if (sc.seed == seeding::ideal) {
        uint32_t span = tarnel_window_span(sc.fw_minutes);
        uint32_t offset = span != 0 ? static_cast<uint32_t>(ideal_word(d, draw) % span) : 0;
        tarnel_plan_check_policy(s.check_hour, offset, false);
        return model_time(s, g_up_conf.checkPolicyTime);
    }
    fix_source(d, sc, draw);
    tarnel_plan_fw_download(s.check_hour, sc.fw_minutes);
    return model_time(s, g_up_conf.dlFwTime);
}

// The next day's check, armed at the end of a check at `t`.
uint32_t next_day_check(const settings &s, uint32_t t)
{
    clock_at(s, t);
    tarnel_plan_check_policy(s.policy_hour, g_up_conf.dlPolicyDelay + 60, true);
    g_check_policy_times = 0;
    return model_time(s, g_up_conf.checkPolicyTime);
}

// A check that finds no policy file: the daemon's own handler decides between its retry and
// the next day. Returns the next check's second, and in `*retry` whether it is the retry's.
uint32_t missed_check(const settings &s, uint32_t t, bool *retry)
{
    clock_at(s, t);
    tarnel_check_policy_exist(nullptr);
    *retry = g_check_policy_times > 0;
    if (*retry)
        return t + TARNEL_RETRY_MS / 1000;
    return model_time(s, g_up_conf.checkPolicyTime);
}

// The downloads of one gateway: the pending DOWNLOAD_FW (or DL_FW) fires before the timers
// that come after it.
struct firmware_timer {
    bool armed = false;
    uint32_t at = 0;
    bool done = false;

    // Runs the download if it is due before `t`.
    void fire_before(const scenario &sc, const settings &s, uint32_t t, gateway_events &out)
    {
        if (!armed || at >= t)
            return;
        armed = false;
        bool ok = !sc.image_down.covers(at);
        out.download(at, ok);
        if (ok) {
            done = true;
            g_download_fw_times = 0;
            return;
        }
        // As tarnel_dl_fw after a failed fetch: one retry inside the window unless too late.
        clock_at(s, at);
        struct tm local = tarnel_clock_local();
        if (tarnel_dl_fail_is_late(&local) || g_download_fw_times > 0) {
            g_download_fw_times = 0;
            return;
        }
        ++g_download_fw_times;
        armed = true;
        at += TARNEL_RETRY_MS / 1000;
        fire_before(sc, s, t, out);
    }
};

} // namespace

const std::vector<scenario> &scenarios()
{
    const outage none;
    // Day 1, when the power return's gateways make their first check.
    const outage policy_down = {DAY + 2 * 3600 + 1800, 3600}; // 02:30 to 03:30
    const outage image_down = {DAY + 3 * 3600, 3600};         // 03:00 to 04:00
    static const std::vector<scenario> all = {
        {"power-return", "all boot in one second", true, seeding::daemon, 120, 120, 1, none, none},
        {"power-return-naive", "same, seeded by time alone", true, seeding::time_only, 120, 120, 1,
         none, none},
        {"power-return-no-word", "same, random source unreadable (time and MAC)", true,
         seeding::word_missing, 120, 120, 1, none, none},
        {"power-return-same-word", "same, one random word for all", true, seeding::word_same, 120,
         120, 1, none, none},
        {"spread-boots", "boots spread over day 0", false, seeding::daemon, 120, 120, 1, none,
         none},
        {"spread-boots-naive", "same, seeded by time alone", false, seeding::time_only, 120, 120, 1,
         none, none},
        {"power-return-10pct", "all boot in one second, 10 % eligible", true, seeding::daemon, 120,
         120, 10, none, none},
        {"power-return-60min", "all boot in one second, 60-minute windows", true, seeding::daemon,
         60, 60, 1, none, none},
        {"power-return-60min-naive", "same, seeded by time alone", true, seeding::time_only, 60, 60,
         1, none, none},
        {"policy-down-1h", "power return, policy server down 02:30-03:30 on day 1", true,
         seeding::daemon, 120, 120, 1, policy_down, none},
        {"image-down-1h", "power return, image server down 03:00-04:00 on day 1", true,
         seeding::daemon, 120, 120, 1, none, image_down},
        {"ideal", "independent uniform moments (Poisson)", true, seeding::ideal, 120, 120, 1, none,
         none},
        {"ideal-60min", "same, 60-minute windows", true, seeding::ideal, 60, 60, 1, none, none},
    };
    return all;
}

const scenario *find_scenario(const std::string &name)
{
    for (const scenario &sc : scenarios()) {
        if (name == sc.name)
            return &sc;
    }
    return nullptr;
}

device make_device(const settings &s, const scenario &sc, uint64_t index)
{
    device d = {};
    d.index = index;
    uint64_t mac = MAC_BASE + index * MAC_STEP;
    for (int i = 5; i >= 0; --i, mac >>= 8)
        d.mac[i] = static_cast<unsigned char>(mac & 0xff);
    d.stream = mix(s.run_seed ^ (index * 0xd1342543de82ef95ull));
    uint64_t w = mix(d.stream);
    d.boot = sc.same_second ? s.power_return : static_cast<uint32_t>(w % DAY);
    unsigned pick = static_cast<unsigned>((w >> 32) % 100), link = 0;
    while (link + 1 < LINK_CLASSES && pick >= LINKS[link].percent) {
        pick -= LINKS[link].percent;
        ++link;
    }
    d.link = link;
    return d;
}

uint32_t device_word(const device &d, unsigned draw)
{
    return static_cast<uint32_t>(mix(d.stream + 2 * draw + 1));
}

uint64_t ideal_word(const device &d, unsigned draw)
{
    return mix(d.stream + 2 * draw + 2);
}

bool source_word(const device &d, const scenario &sc, unsigned draw, uint32_t *word)
{
    *word = sc.seed == seeding::word_same ? SAME_WORD : device_word(d, draw);
    return sc.seed != seeding::word_missing && sc.seed != seeding::time_only;
}

int fleet_init()
{
    setenv("TZ", "UTC", 1);
    tzset();
    char dir[] = "/tmp/fleet-root-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return -1;
    g_root = dir;
    setenv("GATEWAY_ROOT", dir, 1);
    cmsLog_setHook(silent);
    cmsLog_setLevel(LOG_LEVEL_ERR);
    if (tmrHandle == nullptr && cmsTmr_init(&tmrHandle) != CMSRET_SUCCESS)
        return -1;
    return 0;
}

void fleet_done()
{
    if (!g_root.empty())
        rmdir(g_root.c_str());
    g_root.clear();
}

outcome run_gateway(const device &d, const scenario &sc, const settings &s, gateway_events &out)
{
    g_up_mdm.autoEnable = 1;
    g_up_mdm.forceUpEnable = 1;
    g_up_mdm.dlPolicyHour = s.policy_hour;
    g_up_mdm.dlPolicyDuration = sc.policy_minutes;
    g_up_mdm.checkHour = s.check_hour;
    g_up_mdm.checkDuration = sc.fw_minutes;
    g_check_policy_times = 0;
    g_download_fw_times = 0;
    tarnel_base_mac_fix(sc.seed == seeding::time_only ? nullptr : d.mac);

    const bool offered = d.index % sc.eligible_one_in == 0;
    const uint32_t horizon = MAX_DAYS * DAY;
    firmware_timer fw;
    fw.done = !offered;
    unsigned draws = 0;
    uint32_t check = first_plan(d, sc, s);
    while (check < horizon && !(fw.done && check >= s.until)) {
        fw.fire_before(sc, s, check, out);
        // The script fetched a minute before the check (or the retry, ten minutes after it).
        uint32_t fetch = check - 60;
        bool answered = !sc.policy_down.covers(fetch);
        out.request(fetch, answered);
        if (!answered) {
            out.check(check, false);
            bool retry = false;
            uint32_t next = missed_check(s, check, &retry);
            if (!retry) {
                check = next;
                continue;
            }
            answered = !sc.policy_down.covers(next);
            out.request(next, answered);
            check = next + TARNEL_RECHECK_MS / 1000;
            fw.fire_before(sc, s, check, out);
            if (!answered) {
                out.check(check, false);
                check = missed_check(s, check, &retry);
                continue;
            }
        }
        out.check(check, true);
        if (!fw.done) {
            fw.armed = true;
            fw.at = firmware_moment(d, sc, s, check, ++draws);
        }
        check = next_day_check(s, check);
    }
    fw.fire_before(sc, s, horizon, out);
    if (!offered)
        return outcome::not_offered;
    return fw.done ? outcome::downloaded : outcome::left_over;
}

void counts::add(const counts &o)
{
    for (uint32_t k = 0; k < DETAIL; ++k)
        policy[k] += o.policy[k];
    for (unsigned c = 0; c < LINK_CLASSES; ++c) {
        for (uint32_t k = 0; k < DETAIL; ++k)
            fw[c][k] += o.fw[c][k];
    }
    for (unsigned day = 0; day <= MAX_DAYS; ++day) {
        downloads[day] += o.downloads[day];
        failed[day] += o.failed[day];
    }
    eligible += o.eligible;
    left_over += o.left_over;
}

namespace
{

class counter : public gateway_events
{
  public:
    counter(counts &c, unsigned link) : c_(c), link_(link) {}
    void request(uint32_t t, bool) override
    {
        if (t < DETAIL)
            c_.policy[t] += 1;
    }
    void download(uint32_t t, bool ok) override
    {
        unsigned day = std::min(t / DAY, MAX_DAYS);
        if (!ok) {
            c_.failed[day] += 1;
            return;
        }
        c_.downloads[day] += 1;
        if (t < DETAIL)
            c_.fw[link_][t] += 1;
    }

  private:
    counts &c_;
    unsigned link_;
};

} // namespace

void count_devices(const scenario &sc, const settings &s, uint64_t first, uint64_t last, counts &c)
{
    for (uint64_t i = first; i < last; ++i) {
        device d = make_device(s, sc, i);
        counter out(c, d.link);
        outcome o = run_gateway(d, sc, s, out);
        c.eligible += o != outcome::not_offered;
        c.left_over += o == outcome::left_over;
    }
}

window_figures figures(const std::vector<uint32_t> &series, uint32_t open, uint32_t len)
{
    window_figures f;
    uint64_t minute = 0;
    std::vector<uint32_t> values;
    values.reserve(len);
    for (uint32_t k = 0; k < len && open + k < series.size(); ++k) {
        uint32_t sec = open + k;
        uint32_t n = series[sec];
        values.push_back(n);
        f.total += n;
        if (n > f.peak) {
            f.peak = n;
            f.peak_second = sec;
        }
        if (sec % 60 == 0 || k == 0)
            minute = 0;
        minute += n;
        if (minute > f.busiest_minute) {
            f.busiest_minute = minute;
            f.busiest_minute_start = sec - sec % 60;
        }
    }
    f.mean = len != 0 ? static_cast<double>(f.total) / len : 0;
    if (values.empty())
        return f;
    auto rank = [&](double q) {
        size_t i = std::min(values.size() - 1, static_cast<size_t>(q * values.size()));
        std::nth_element(values.begin(), values.begin() + static_cast<long>(i), values.end());
        return values[i];
    };
    f.p50 = rank(0.5);
    f.p99 = rank(0.99);
    f.p999 = rank(0.999);
    return f;
}

std::vector<uint32_t> in_flight(const counts &c, const double *seconds, std::vector<double> *gbit)
{
    std::vector<uint32_t> n(DETAIL, 0);
    if (gbit != nullptr)
        gbit->assign(DETAIL, 0);
    for (unsigned k = 0; k < LINK_CLASSES; ++k) {
        uint32_t width = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(seconds[k])));
        uint64_t running = 0;
        for (uint32_t t = 0; t < DETAIL; ++t) {
            running += c.fw[k][t];
            if (t >= width)
                running -= c.fw[k][t - width];
            n[t] += static_cast<uint32_t>(running);
            if (gbit != nullptr)
                (*gbit)[t] += running * LINKS[k].mbit / 1000;
        }
    }
    return n;
}

namespace
{

struct cohort {
    uint32_t start;
    double done_at; // the class's work per download when this cohort is through
    uint64_t n;
    bool retry;
};

// A download that failed at `t` (seconds after the origin): retried as tarnel_dl_fw does.
bool retried_after_failure(const settings &s, uint32_t t, bool was_retry)
{
    clock_at(s, t);
    struct tm local = tarnel_clock_local();
    return !was_retry && !tarnel_dl_fail_is_late(&local);
}

} // namespace

capacity_run share_capacity(const counts &c, const scenario &sc, const settings &s,
                            double image_bits, double capacity_gbit, uint32_t timeout)
{
    g_up_mdm.checkHour = s.check_hour;
    g_up_mdm.checkDuration = sc.fw_minutes;
    // Downloads still under way at the end of the counted days finish on the days after.
    const uint32_t len = DETAIL + 7 * DAY;
    const uint32_t retry_after = TARNEL_RETRY_MS / 1000;
    capacity_run r;
    r.in_flight.assign(len, 0);
    std::vector<uint64_t> done(len, 0); // finished by the end of each second
    r.gbit.assign(len, 0);
    std::deque<cohort> q[LINK_CLASSES], again[LINK_CLASSES];
    double work[LINK_CLASSES] = {0};
    uint64_t active[LINK_CLASSES] = {0}, finished = 0;
    const double capacity = capacity_gbit * 1e9;
    for (uint32_t t = 0; t < len; ++t) {
        uint64_t all = 0;
        for (unsigned k = 0; k < LINK_CLASSES; ++k) {
            uint32_t n = t < DETAIL ? c.fw[k][t] : 0;
            if (n != 0)
                q[k].push_back({t, work[k] + image_bits, n, false});
            active[k] += n;
            while (!again[k].empty() && again[k].front().start <= t) {
                q[k].push_back({t, work[k] + image_bits, again[k].front().n, true});
                active[k] += again[k].front().n;
                again[k].pop_front();
            }
            all += active[k];
        }
        r.in_flight[t] = static_cast<uint32_t>(all);
        // Fair shares, slowest links first: a link that cannot take its share leaves the
        // rest to the faster ones.
        double left = capacity, served = 0;
        uint64_t sharing = all;
        for (unsigned k = 0; k < LINK_CLASSES; ++k) {
            if (active[k] == 0)
                continue;
            double rate = std::min(LINKS[k].mbit * 1e6, left / sharing);
            work[k] += rate;
            left -= rate * active[k];
            served += rate * active[k];
            sharing -= active[k];
            // Cohorts of a class progress alike: they finish, or run out of time, in order.
            while (!q[k].empty()) {
                const cohort h = q[k].front();
                const uint32_t took = t + 1 - h.start;
                if (work[k] >= h.done_at && took <= timeout) {
                    r.longest = std::max(r.longest, took);
                    finished += h.n;
                } else if (took > timeout) {
                    r.timed_out += h.n;
                    if (retried_after_failure(s, t + 1, h.retry)) {
                        r.retried += h.n;
                        again[k].push_back({t + 1 + retry_after, 0, h.n, true});
                    } else {
                        r.gave_up += h.n;
                    }
                } else {
                    break;
                }
                active[k] -= h.n;
                q[k].pop_front();
            }
        }
        done[t] = finished;
        r.gbit[t] = static_cast<float>(served / 1e9);
    }
    // The 99 % moment: downloads after the counted days are few and finish on their day.
    const double goal = 0.99 * static_cast<double>(c.eligible);
    uint64_t later = 0;
    for (uint32_t t = 0; t < len && r.done99 < 0; ++t) {
        if (t % DAY == DAY - 1 && t / DAY >= DETAIL_DAYS && t / DAY <= MAX_DAYS)
            later += c.downloads[t / DAY];
        if (static_cast<double>(done[t] + later) >= goal)
            r.done99 = t;
    }
    uint64_t total = done[len - 1] + later;
    for (unsigned day = len / DAY; day <= MAX_DAYS && r.done99 < 0; ++day) {
        total += c.downloads[day];
        if (static_cast<double>(total) >= goal)
            r.done99 = static_cast<int64_t>(day + 1) * DAY;
    }
    return r;
}

} // namespace fleet
