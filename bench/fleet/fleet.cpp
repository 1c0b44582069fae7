#include "fleet.h"

#include "random_moment.h"

#include <cmath>
#include <cstdlib>

namespace fleet
{

namespace
{

// splitmix64: the fleet's own generator, a stream per device.
uint64_t next_word(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

const uint64_t MAC_BASE = 0x001122000000ull;
const uint32_t MAC_STEP = 8;

// The daemon draws with rand() after seeding; the ideal draw is a uniform moment of the span.
uint32_t draw(const scenario &sc, uint32_t now, const unsigned char *mac, uint32_t word,
              uint64_t ideal, uint32_t minutes)
{
    if (sc.seed == seeding::ideal) {
        uint32_t span = tarnel_window_span(minutes);
        return span != 0 ? static_cast<uint32_t>(ideal % span) : 0;
    }
    if (sc.seed == seeding::daemon)
        srand(tarnel_random_seed(now, mac, &word));
    else
        srand(tarnel_random_seed(now, nullptr, nullptr));
    return tarnel_window_draw(minutes);
}

} // namespace

const std::vector<scenario> &scenarios()
{
    static const std::vector<scenario> all = {
        {"power-return", "all boot in one second", true, seeding::daemon, 120, 120, 1},
        {"power-return-naive", "same, seeded by time alone", true, seeding::time_only, 120, 120, 1},
        {"spread-boots", "boots spread over a day", false, seeding::daemon, 120, 120, 1},
        {"spread-boots-naive", "same, seeded by time alone", false, seeding::time_only, 120, 120,
         1},
        {"power-return-10pct", "all boot in one second, 10 % eligible", true, seeding::daemon, 120,
         120, 10},
        {"power-return-60min", "all boot in one second, 60-minute windows", true, seeding::daemon,
         60, 60, 1},
        {"power-return-60min-naive", "same, seeded by time alone", true, seeding::time_only, 60, 60,
         1},
        {"ideal", "independent uniform moments (Poisson)", true, seeding::ideal, 120, 120, 1},
        {"ideal-60min", "same, 60-minute windows", true, seeding::ideal, 60, 60, 1},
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

device make_device(const settings &s, uint64_t index)
{
    device d = {};
    d.index = index;
    uint64_t mac = MAC_BASE + index * MAC_STEP;
    for (int i = 5; i >= 0; --i, mac >>= 8)
        d.mac[i] = static_cast<unsigned char>(mac & 0xff);
    uint64_t state = s.run_seed ^ (index * 0xd1342543de82ef95ull);
    d.spread_boot = s.day_start - DAY + static_cast<uint32_t>(next_word(state) % DAY);
    d.policy_word = static_cast<uint32_t>(next_word(state));
    d.fw_word = static_cast<uint32_t>(next_word(state));
    d.ideal_policy = next_word(state);
    d.ideal_fw = next_word(state);
    return d;
}

moments simulate(const device &d, const scenario &sc, const settings &s)
{
    moments m = {};
    m.boot = sc.same_second ? s.power_return : d.spread_boot;
    // The first plan is made 60 s after start-up: the crontab's delay is drawn then, and
    // crond runs the script at minute 0 of the policy hour, which waits that long and fetches.
    m.policy_delay = draw(sc, m.boot + 60, d.mac, d.policy_word, d.ideal_policy, sc.policy_minutes);
    m.policy_request = tarnel_moment_of_day(s.policy_hour, m.policy_delay);
    // CHECK_POLICY runs a minute after the script's wait; a gateway that must upgrade draws
    // its firmware moment right then.
    m.check = s.day_start + s.policy_hour * 3600 + m.policy_delay + 60;
    m.downloads = d.index % sc.eligible_one_in == 0;
    if (!m.downloads)
        return m;
    m.fw_offset = draw(sc, m.check, d.mac, d.fw_word, d.ideal_fw, sc.fw_minutes);
    m.fw_start = tarnel_moment_of_day(s.check_hour, m.fw_offset);
    return m;
}

void count_devices(const scenario &sc, const settings &s, uint64_t first, uint64_t last,
                   day_counts &c)
{
    for (uint64_t i = first; i < last; ++i) {
        moments m = simulate(make_device(s, i), sc, s);
        c.policy[m.policy_request % DAY] += 1;
        if (m.downloads)
            c.fw[m.fw_start % DAY] += 1;
    }
}

window_figures figures(const std::vector<uint32_t> &series, uint32_t open, uint32_t len)
{
    window_figures f;
    uint64_t minute = 0;
    for (uint32_t k = 0; k < len; ++k) {
        uint32_t sec = (open + k) % DAY;
        uint32_t n = series[sec];
        f.total += n;
        if (n > f.peak) {
            f.peak = n;
            f.peak_second = sec;
        }
        if (sec % 60 == 0)
            minute = 0;
        minute += n;
        if (minute > f.busiest_minute) {
            f.busiest_minute = minute;
            f.busiest_minute_start = sec - sec % 60;
        }
    }
    f.mean = len != 0 ? static_cast<double>(f.total) / len : 0;
    return f;
}

uint64_t peak_concurrent(const std::vector<uint32_t> &starts, double seconds)
{
    // Starts fall on whole seconds: just after second t, the downloads under way are those
    // started in the last ceil(seconds) seconds up to t.
    uint32_t width = static_cast<uint32_t>(std::ceil(seconds));
    if (width == 0)
        width = 1;
    if (width > DAY)
        width = DAY;
    uint64_t running = 0, peak = 0;
    for (uint32_t t = 0; t < DAY + width; ++t) {
        running += starts[t % DAY];
        if (t >= width)
            running -= starts[(t - width) % DAY];
        if (t >= width && running > peak)
            peak = running;
    }
    return peak;
}

} // namespace fleet
