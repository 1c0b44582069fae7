#pragma once
// A model of a region's gateways following the upgrade daemon's timetable. Every gateway runs
// through the daemon's own timetable code from start-up to its firmware download, on the
// daemon's clock seam and with its random source and base MAC address fixed per device: the
// first plan, the daily check, the retry of a missed policy fetch, the firmware moment (day
// included) and the retry of a failed download. The fleet's moments are counted per second.
// Devices are made from their index alone, so the fleet is streamed (nothing is kept per
// device) and can be cut into slices that run anywhere.
//
// Times are seconds after the origin, midnight (UTC) of the day the gateways start; day 0 is
// that day. The model runs the daemon in UTC.
#include <cstdint>
#include <string>
#include <vector>

namespace fleet
{

const uint32_t DAY = 86400;
// Days counted per second (day 0 to 2); after them only downloads per day are counted.
const unsigned DETAIL_DAYS = 3;
const uint32_t DETAIL = DETAIL_DAYS * DAY;
// Days followed at most: a gateway that has not downloaded by then is counted as left over.
const unsigned MAX_DAYS = 120;

// Link speeds of the region's gateways (Mbit/s) and the share of gateways at each.
const unsigned LINK_CLASSES = 4;
struct link_class {
    double mbit;
    unsigned percent;
};
extern const link_class LINKS[LINK_CLASSES];

// How a gateway's moments are drawn.
enum class seeding {
    daemon,       // the daemon's seed: time, base MAC address and the system's random word
    word_missing, // the random source cannot be read: time and MAC address
    word_same,    // every device reads the same random word
    time_only,    // neither MAC address nor random word: the time in seconds alone
    ideal,        // no seed: independent uniform moments of the same windows (the reference)
};

// A span of time (seconds after the origin) in which a server answers nothing; empty when
// `len` is 0.
struct outage {
    uint32_t from = 0, len = 0;
    bool covers(uint32_t t) const { return t >= from && t - from < len; }
};

struct scenario {
    const char *name;
    const char *what;
    bool same_second; // every gateway boots in the same second (power returns to the region)
    seeding seed;
    uint32_t policy_minutes;  // the data model's dlPolicyDuration
    uint32_t fw_minutes;      // the data model's checkDuration
    uint32_t eligible_one_in; // 1: the policy offers the new version to every gateway
    outage policy_down;       // the policy server
    outage image_down;        // the image server
};

// The named scenarios, in the order of the tables and the plot.
const std::vector<scenario> &scenarios();
const scenario *find_scenario(const std::string &name);

// The region's timetable and clock.
struct settings {
    int64_t origin = 1781395200;       // midnight (UTC) of day 0, as seconds since the epoch
    uint32_t power_return = 18 * 3600; // boot second of a power return: 18:00 of day 0
    uint32_t policy_hour = 2;          // the data model's dlPolicyHour
    uint32_t check_hour = 3;           // the data model's checkHour
    uint64_t run_seed = 0x5eed;        // the fleet's own generator
    uint32_t until = DETAIL;           // the counted span: a gateway is followed at least so far
};

// One gateway, as far as its moments depend on it.
struct device {
    uint64_t index;
    unsigned char mac[6]; // base MAC address: distinct, 8 apart (each gateway uses several)
    uint32_t boot;        // start-up second (the power return, or spread over day 0)
    unsigned link;        // index into LINKS
    uint64_t stream;      // the seed of its words
};

device make_device(const settings &s, const scenario &sc, uint64_t index);

// The word /dev/urandom gives the device at its draw number `draw` (0: the first plan's,
// 1 + n: the firmware draw of the n-th decision to upgrade), and a uniform 64-bit word for the
// ideal draws.
uint32_t device_word(const device &d, unsigned draw);
uint64_t ideal_word(const device &d, unsigned draw);
// What the device's random source gives at that draw under the scenario's seeding: false when
// it cannot be read.
bool source_word(const device &d, const scenario &sc, unsigned draw, uint32_t *word);

// What one gateway does, in order of time (seconds after the origin).
class gateway_events
{
  public:
    virtual ~gateway_events() = default;
    // A request to the policy server: the script's fetch, or the daemon's retry.
    virtual void request(uint32_t t, bool answered) = 0;
    // CHECK_POLICY runs; `found` when the policy file is there.
    virtual void check(uint32_t t, bool found) { (void)t, (void)found; }
    // DOWNLOAD_FW (or its retry DL_FW) fires and the image download starts.
    virtual void download(uint32_t t, bool ok) = 0;
};

// Runs one gateway from start-up until it has downloaded the image and the counted span
// (settings::until) is over, or MAX_DAYS have passed. Needs fleet_init() first.
enum class outcome { not_offered, downloaded, left_over };
outcome run_gateway(const device &d, const scenario &sc, const settings &s, gateway_events &out);

// Sets up the daemon's state for run_gateway in this process: UTC, a timer list, an empty
// gateway root under /tmp (no policy file ever lands there) and a silent log. fleet_done()
// removes the root.
int fleet_init();
void fleet_done();

// What a slice of the fleet adds up to under one scenario.
struct counts {
    std::vector<uint32_t> policy = std::vector<uint32_t>(DETAIL, 0); // requests per second
    // Image downloads started per second, per link class.
    std::vector<std::vector<uint32_t>> fw =
        std::vector<std::vector<uint32_t>>(LINK_CLASSES, std::vector<uint32_t>(DETAIL, 0));
    std::vector<uint64_t> downloads = std::vector<uint64_t>(MAX_DAYS + 1, 0); // started per day
    std::vector<uint64_t> failed = std::vector<uint64_t>(MAX_DAYS + 1, 0);    // failed per day
    uint64_t eligible = 0;  // gateways the policy offers the new version to
    uint64_t left_over = 0; // ... that had not downloaded after MAX_DAYS
    void add(const counts &o);
};

// Adds the devices [first, last) of the scenario to `c`.
void count_devices(const scenario &sc, const settings &s, uint64_t first, uint64_t last, counts &c);

// The figures of one series over `len` seconds from second `open` of the series.
struct window_figures {
    uint64_t total = 0;
    uint32_t peak = 0;        // most in one second
    uint32_t peak_second = 0; // series second of the first such second
    double mean = 0;          // per second over the window
    uint64_t busiest_minute = 0;
    uint32_t busiest_minute_start = 0;   // series second
    uint32_t p50 = 0, p99 = 0, p999 = 0; // per-second distribution over the window's seconds
};

window_figures figures(const std::vector<uint32_t> &series, uint32_t open, uint32_t len);

// Downloads under way at the end of each second when those of class c started in the last
// ceil(seconds[c]) seconds are running (an unbounded server): the count, and in `gbit` the
// bandwidth they take (Gbit/s), per second of the series.
std::vector<uint32_t> in_flight(const counts &c, const double *seconds, std::vector<double> *gbit);

// An image server of `capacity_gbit` in total, shared fairly among the downloads under way,
// each held to its own link speed: when the downloads of `c` finish. A download still under
// way after `timeout` seconds fails as the daemon's does, and is retried as tarnel_dl_fw
// retries (once, ten minutes later, unless too late in the window of `sc`); a second failure
// gives up until the next day's check, which this model of the server does not follow.
struct capacity_run {
    std::vector<uint32_t> in_flight; // per second
    std::vector<float> gbit;         // served, per second
    uint32_t longest = 0;            // longest download that finished, seconds
    uint64_t timed_out = 0;          // downloads that failed on the time limit
    uint64_t retried = 0;            // ... and were retried
    uint64_t gave_up = 0;            // ... and were given up for the day
    int64_t done99 = -1;             // second at which 99 % of the eligible fleet is done
};

capacity_run share_capacity(const counts &c, const scenario &sc, const settings &s,
                            double image_bits, double capacity_gbit, uint32_t timeout);

} // namespace fleet
