#pragma once
// The fleet program's options and what it keeps of each scenario, for its tables and plot.
#include "fleet.h"

#include <string>
#include <vector>

namespace fleet_report
{

struct options {
    uint64_t gateways = 1000000;
    unsigned workers = 0; // 0: one per processor
    double image_mib = 64;
    double capacity_gbit = 0; // 0: 20 Gbit/s per million gateways
    uint64_t seed = 0x5eed;
    unsigned spread = 0; // extra run seeds for the spread of the policy figures
    std::string plot;
    std::vector<const fleet::scenario *> chosen;
    bool bench_rows = false;
};

// The figures of one day.
struct day_result {
    fleet::window_figures policy, fw;
    uint32_t in_flight = 0;
    double gbit = 0;
    uint64_t failed = 0;
};

// What is kept of a scenario once its counts are summed.
struct result {
    const fleet::scenario *sc;
    day_result days[fleet::DETAIL_DAYS];
    uint64_t eligible = 0, left_over = 0;
    std::vector<uint64_t> downloads; // per day
    int64_t day99 = -1;              // day by whose end 99 % of the eligible fleet downloaded
    fleet::capacity_run capacity;    // power return only, at options::capacity_gbit
    bool has_capacity = false;
    // The same against servers of other capacities: Gbit/s and the run without its series.
    std::vector<std::pair<double, fleet::capacity_run>> capacities;
    // For the plot: requests per second of day 1's policy window, downloads under way and
    // Gbit/s per minute over the counted days (the minute's highest second).
    std::vector<uint32_t> requests;
    std::vector<uint32_t> flight_minutes;
    std::vector<double> gbit_minutes;
};

// "dN hh:mm" of a model second.
std::string clock_text(uint32_t sec);
// "10M", or the number.
std::string fleet_size(uint64_t n);

// Draws the operator's questions into o.plot with gnuplot; 0, or -1 when it could not.
int plot(const options &o, const std::vector<result> &rs, const fleet::settings &s);

} // namespace fleet_report
