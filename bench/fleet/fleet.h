#pragma once
// A model of a region's gateways following the upgrade daemon's timetable: every gateway is
// seeded and draws its moments with the daemon's own functions, and the fleet's moments are
// counted per second of the day. Devices are made from their index alone, so the fleet is
// streamed (nothing is kept per device) and can be cut into slices that run anywhere.
#include <cstdint>
#include <string>
#include <vector>

namespace fleet
{

const uint32_t DAY = 86400;

// How a gateway's moments are drawn.
enum class seeding {
    daemon,    // the daemon's seed: time, base MAC address and the system's random source
    time_only, // the naive seed: the time in seconds alone
    ideal,     // no seed: independent uniform moments of the same windows (the reference)
};

struct scenario {
    const char *name;
    const char *what;
    bool same_second; // every gateway boots in the same second (power returns to the region)
    seeding seed;
    uint32_t policy_minutes;  // the data model's dlPolicyDuration
    uint32_t fw_minutes;      // the data model's checkDuration
    uint32_t eligible_one_in; // 1: the policy offers the new version to every gateway
};

// The named scenarios, in the order of the table and the plot.
const std::vector<scenario> &scenarios();
const scenario *find_scenario(const std::string &name);

// The region's timetable and clock.
struct settings {
    uint32_t day_start = 1781481600;    // midnight of the day whose load is counted (seconds)
    uint32_t power_return = 1781460000; // boot second of a power return: 18:00 the day before
    uint32_t policy_hour = 2;           // the data model's dlPolicyHour
    uint32_t check_hour = 3;            // the data model's checkHour
    uint64_t run_seed = 0x5eed;         // the fleet's own generator
};

// One gateway, as far as its moments depend on it.
struct device {
    uint64_t index;
    unsigned char mac[6];  // base MAC address: distinct, 8 apart (each gateway uses several)
    uint32_t spread_boot;  // boot second when boots are spread over the day before
    uint32_t policy_word;  // what /dev/urandom gives at the policy draw
    uint32_t fw_word;      // ... and at the firmware draw
    uint64_t ideal_policy; // uniform words for the ideal draws
    uint64_t ideal_fw;
};

device make_device(const settings &s, uint64_t index);

// What one gateway does on the counted day.
struct moments {
    uint32_t boot;           // its boot second
    uint32_t policy_delay;   // the crontab's -d, drawn 60 s after start-up
    uint32_t policy_request; // second of the day of its request to the policy server
    uint32_t check;          // the second the daemon looks for the file and draws again
    bool downloads;          // the policy offers it the new version
    uint32_t fw_offset;      // the firmware moment after checkHour:00:00
    uint32_t fw_start;       // second of the day its image download starts
};

moments simulate(const device &d, const scenario &sc, const settings &s);

// Per second of the day: requests to the policy server and image downloads started.
struct day_counts {
    std::vector<uint32_t> policy = std::vector<uint32_t>(DAY, 0);
    std::vector<uint32_t> fw = std::vector<uint32_t>(DAY, 0);
};

// Adds the devices [first, last) of the scenario to `c`.
void count_devices(const scenario &sc, const settings &s, uint64_t first, uint64_t last,
                   day_counts &c);

// The figures of one series over a window of `len` seconds from second `open` of the day.
struct window_figures {
    uint64_t total = 0;
    uint32_t peak = 0;        // most in one second
    uint32_t peak_second = 0; // second of the day of the first such second
    double mean = 0;          // per second over the window
    uint64_t busiest_minute = 0;
    uint32_t busiest_minute_start = 0; // second of the day
};

window_figures figures(const std::vector<uint32_t> &series, uint32_t open, uint32_t len);

// Most downloads under way at once when each lasts `seconds`, over the whole day (a download
// started in the last seconds of the day runs on into the next).
uint64_t peak_concurrent(const std::vector<uint32_t> &starts, double seconds);

} // namespace fleet
