// fleet: the load a region's gateways put on the operator's policy and image servers when
// they all follow the upgrade daemon's timetable, day by day. Prints tables per scenario and
// day and, with --plot, draws the operator's questions with gnuplot.
#include "fleet.h"
#include "fleet_report.h"

#include "random_moment.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using fleet_report::clock_text;
using fleet_report::day_result;
using fleet_report::fleet_size;
using fleet_report::options;
using fleet_report::result;

namespace
{

const unsigned MAX_WORKERS = 256;
// Each worker holds a few MiB of counts: more than this would not fit the memory target.
const unsigned DEFAULT_MAX_WORKERS = 16;
// The daemon's limit for the image body (the policy may change it), seconds.
const uint32_t BODY_TIMEOUT = 1800;

void usage()
{
    fprintf(stderr,
            "usage: fleet [-n GATEWAYS] [-j WORKERS] [--image-mib MIB] [--capacity-gbit GBIT]\n"
            "             [--seed N] [--spread RUNS] [--plot FILE.png] [--scenario NAME]... "
            "[--bench]\nscenarios:");
    for (const fleet::scenario &sc : fleet::scenarios())
        fprintf(stderr, " %s", sc.name);
    fprintf(stderr, "\n");
    exit(2);
}

bool number(const char *text, double *out)
{
    char *end = nullptr;
    *out = strtod(text, &end);
    return end != text && *end == '\0' && *out > 0;
}

options parse_options(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bench") {
            o.bench_rows = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        double x = 0;
        // The counts of one second are 32-bit: a whole fleet can fall into one.
        if (a == "-n" && number(v, &x) && x <= UINT32_MAX)
            o.gateways = static_cast<uint64_t>(x);
        else if (a == "-j" && number(v, &x) && x <= MAX_WORKERS)
            o.workers = static_cast<unsigned>(x);
        else if (a == "--image-mib" && number(v, &x))
            o.image_mib = x;
        else if (a == "--capacity-gbit" && number(v, &x))
            o.capacity_gbit = x;
        else if (a == "--seed" && number(v, &x) && x < 9e15)
            o.seed = static_cast<uint64_t>(x);
        else if (a == "--spread" && number(v, &x) && x <= 100)
            o.spread = static_cast<unsigned>(x);
        else if (a == "--plot" && strpbrk(v, "'\n") == nullptr) // a quoted word of gnuplot
            o.plot = v;
        else if (a == "--scenario" && fleet::find_scenario(v) != nullptr)
            o.chosen.push_back(fleet::find_scenario(v));
        else
            usage();
    }
    if (o.chosen.empty()) {
        for (const fleet::scenario &sc : fleet::scenarios())
            o.chosen.push_back(&sc);
    }
    if (o.workers == 0)
        o.workers =
            std::min(DEFAULT_MAX_WORKERS, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    if (o.capacity_gbit <= 0)
        o.capacity_gbit = 20.0 * static_cast<double>(o.gateways) / 1e6;
    if (o.workers > MAX_WORKERS)
        o.workers = MAX_WORKERS;
    if (o.workers == 0 || o.workers > o.gateways)
        o.workers = 1;
    return o;
}

bool write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The counts travel as their vectors in a fixed order, then the two totals.
template <class T> bool send_vector(int fd, const std::vector<T> &v)
{
    return write_all(fd, v.data(), v.size() * sizeof(T));
}

bool send_counts(int fd, const fleet::counts &c)
{
    bool ok = send_vector(fd, c.policy);
    for (const auto &f : c.fw)
        ok = ok && send_vector(fd, f);
    ok = ok && send_vector(fd, c.downloads) && send_vector(fd, c.failed);
    const uint64_t totals[2] = {c.eligible, c.left_over};
    return ok && write_all(fd, totals, sizeof totals);
}

bool receive_counts(int fd, fleet::counts &c)
{
    bool ok = read_all(fd, c.policy.data(), c.policy.size() * 4);
    for (auto &f : c.fw)
        ok = ok && read_all(fd, f.data(), f.size() * 4);
    ok = ok && read_all(fd, c.downloads.data(), c.downloads.size() * 8) &&
         read_all(fd, c.failed.data(), c.failed.size() * 8);
    uint64_t totals[2] = {0, 0};
    ok = ok && read_all(fd, totals, sizeof totals);
    c.eligible = totals[0];
    c.left_over = totals[1];
    return ok;
}

struct worker {
    pid_t pid;
    int fd;
};

// One run of the fleet: a scenario under a run seed. A run for the spread of the policy
// figures offers the image to nobody: the requests do not depend on it, and the run is short.
struct job {
    fleet::scenario sc;
    uint64_t seed;
    bool policy_only;
};

// What a worker sends back: its counts of each job in turn (the parent takes one job from
// every worker before the next), then its peak resident memory (KiB).
void run_slice(const std::vector<job> &jobs, uint64_t first, uint64_t last, int fd)
{
    if (fleet::fleet_init() != 0)
        _exit(1);
    for (const job &j : jobs) {
        fleet::settings s;
        s.run_seed = j.seed;
        if (j.policy_only)
            s.until = 2 * fleet::DAY; // day 1's requests are counted
        fleet::counts c;
        fleet::count_devices(j.sc, s, first, last, c);
        if (!send_counts(fd, c)) {
            fleet::fleet_done();
            _exit(1);
        }
    }
    fleet::fleet_done();
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    int64_t kib = ru.ru_maxrss;
    _exit(write_all(fd, &kib, sizeof kib) ? 0 : 1);
}

// rand() and the daemon's state are one per process: the fleet is cut into slices, one
// process each.
std::vector<worker> start_workers(const options &o, const std::vector<job> &jobs)
{
    std::vector<worker> ws;
    for (unsigned w = 0; w < o.workers; ++w) {
        uint64_t first = o.gateways * w / o.workers, last = o.gateways * (w + 1) / o.workers;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            perror("fleet: pipe");
            exit(1);
        }
        pid_t pid = fork();
        if (pid < 0) {
            perror("fleet: fork");
            exit(1);
        }
        if (pid == 0) {
            close(p[0]);
            run_slice(jobs, first, last, p[1]);
        }
        close(p[1]);
        ws.push_back({pid, p[0]});
    }
    return ws;
}

// The sum of every worker's counts of the next job.
void collect_job(const std::vector<worker> &ws, fleet::counts &sum)
{
    fleet::counts part;
    for (const worker &w : ws) {
        if (!receive_counts(w.fd, part)) {
            fprintf(stderr, "fleet: a worker stopped early\n");
            exit(1);
        }
        sum.add(part);
    }
}

// Waits for the workers; returns the sum of their peak resident memories (KiB).
int64_t finish_workers(const std::vector<worker> &ws)
{
    int64_t kib_sum = 0;
    for (const worker &w : ws) {
        int64_t kib = 0;
        int status = 0;
        if (!read_all(w.fd, &kib, sizeof kib) || waitpid(w.pid, &status, 0) != w.pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "fleet: a worker failed\n");
            exit(1);
        }
        close(w.fd);
        kib_sum += kib;
    }
    return kib_sum;
}

// The scenarios whose policy figures are held to the ideal draw's: the daemon's seed with the
// policy server answering.
bool holds_target(const fleet::scenario &sc)
{
    return sc.seed == fleet::seeding::daemon && sc.policy_down.len == 0;
}

// Scenarios with the same key put the same requests on the policy server under a run seed.
std::string policy_key(const fleet::scenario &sc)
{
    return std::to_string(sc.same_second) + "/" + std::to_string(static_cast<int>(sc.seed)) + "/" +
           std::to_string(sc.policy_minutes) + "/" + std::to_string(sc.policy_down.len);
}

double ratio(const fleet::window_figures &f)
{
    return f.mean > 0 ? f.peak / f.mean : 0;
}

// Seconds of a day's policy window that are counted: the window, and the ten minutes and a
// minute after it in which the retries of its last moments fall.
uint32_t policy_len(const fleet::scenario &sc)
{
    return sc.policy_minutes * 60 + 660;
}

uint32_t policy_open(const fleet::settings &s, unsigned day)
{
    return day * fleet::DAY + s.policy_hour * 3600;
}

// The mean is taken over the seconds the daemon draws from (the window less its last 2
// minutes), as an ideal spread would fill them.
fleet::window_figures policy_figures(const fleet::counts &c, const fleet::scenario &sc,
                                     const fleet::settings &s, unsigned day)
{
    fleet::window_figures f = fleet::figures(c.policy, policy_open(s, day), policy_len(sc));
    uint32_t span = tarnel_window_span(sc.policy_minutes);
    f.mean = span != 0 ? static_cast<double>(f.total) / span : 0;
    return f;
}

std::vector<uint32_t> all_starts(const fleet::counts &c)
{
    std::vector<uint32_t> sum(fleet::DETAIL, 0);
    for (const auto &f : c.fw) {
        for (uint32_t t = 0; t < fleet::DETAIL; ++t)
            sum[t] += f[t];
    }
    return sum;
}

result evaluate(const fleet::scenario *sc, const fleet::counts &c, const fleet::settings &s,
                const options &o)
{
    result r;
    r.sc = sc;
    const double bits = o.image_mib * 8 * 1048576;
    double seconds[fleet::LINK_CLASSES];
    for (unsigned k = 0; k < fleet::LINK_CLASSES; ++k)
        seconds[k] = bits / (fleet::LINKS[k].mbit * 1e6);
    std::vector<double> gbit;
    std::vector<uint32_t> flight = fleet::in_flight(c, seconds, &gbit);
    std::vector<uint32_t> starts = all_starts(c);
    const uint32_t fw_span = tarnel_window_span(sc->fw_minutes);
    for (unsigned d = 0; d < fleet::DETAIL_DAYS; ++d) {
        day_result &dr = r.days[d];
        dr.policy = policy_figures(c, *sc, s, d);
        dr.fw = fleet::figures(starts, d * fleet::DAY + s.check_hour * 3600, fw_span + 1200);
        dr.fw.mean = fw_span != 0 ? static_cast<double>(dr.fw.total) / fw_span : 0;
        for (uint32_t t = d * fleet::DAY; t < (d + 1) * fleet::DAY; ++t) {
            dr.in_flight = std::max(dr.in_flight, flight[t]);
            dr.gbit = std::max(dr.gbit, gbit[t]);
        }
        dr.failed = c.failed[d];
    }
    r.eligible = c.eligible;
    r.left_over = c.left_over;
    r.downloads = c.downloads;
    uint64_t sum = 0;
    for (unsigned d = 0; d <= fleet::MAX_DAYS && r.day99 < 0; ++d) {
        sum += c.downloads[d];
        if (static_cast<double>(sum) >= 0.99 * static_cast<double>(c.eligible))
            r.day99 = d;
    }
    if (strcmp(sc->name, "power-return") == 0) {
        r.capacity = fleet::share_capacity(c, *sc, s, bits, o.capacity_gbit, BODY_TIMEOUT);
        r.has_capacity = true;
        // Only the figures of the other capacities are kept: their series would cost memory.
        auto figures_only = [](fleet::capacity_run run) {
            uint32_t most = *std::max_element(run.in_flight.begin(), run.in_flight.end());
            run.in_flight = {most};
            std::vector<float>().swap(run.gbit);
            return run;
        };
        for (double per_million : {5, 10, 30, 40, 80}) {
            double gbit = per_million * static_cast<double>(o.gateways) / 1e6;
            r.capacities.emplace_back(
                gbit, figures_only(fleet::share_capacity(c, *sc, s, bits, gbit, BODY_TIMEOUT)));
        }
        r.capacities.emplace_back(o.capacity_gbit, figures_only(r.capacity));
        std::sort(r.capacities.begin(), r.capacities.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    if (!o.plot.empty()) {
        uint32_t open = policy_open(s, 1);
        r.requests.assign(c.policy.begin() + open, c.policy.begin() + open + policy_len(*sc));
        for (uint32_t m = 0; m < fleet::DETAIL / 60; ++m) {
            uint32_t most = 0;
            double g = 0;
            for (uint32_t t = m * 60; t < m * 60 + 60; ++t) {
                most = std::max(most, flight[t]);
                g = std::max(g, gbit[t]);
            }
            r.flight_minutes.push_back(most);
            r.gbit_minutes.push_back(g);
        }
    }
    return r;
}

double share(uint64_t part, uint64_t whole)
{
    return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

uint64_t downloaded_by(const result &r, unsigned day)
{
    uint64_t sum = 0;
    for (unsigned d = 0; d <= day && d <= fleet::MAX_DAYS; ++d)
        sum += r.downloads[d];
    return sum;
}

void print_policy_table(const std::vector<result> &rs)
{
    printf("\nPolicy server, per day: requests per second over the policy window and the ten "
           "minutes after it\n(the script's fetches and the daemon's retries; the mean is over "
           "the seconds the daemon draws from)\n");
    printf("%-25s %3s %9s %8s %8s %9s %8s %6s %6s %8s %18s\n", "scenario", "day", "requests",
           "peak/s", "mean/s", "peak/mean", "p50/s", "p99/s", "p99.9", "bus.min", "at");
    for (const result &r : rs) {
        for (unsigned d = 0; d < fleet::DETAIL_DAYS; ++d) {
            const fleet::window_figures &f = r.days[d].policy;
            if (f.total == 0)
                continue;
            printf("%-25s %3u %9" PRIu64 " %8u %8.1f %9.3f %8u %6u %6u %8" PRIu64 " %18s\n",
                   r.sc->name, d, f.total, f.peak, f.mean, ratio(f), f.p50, f.p99, f.p999,
                   f.busiest_minute, clock_text(f.busiest_minute_start).c_str());
        }
    }
}

void print_image_table(const std::vector<result> &rs, const options &o)
{
    printf("\nImage server, per day: downloads started per second over the firmware window and "
           "the 20 minutes after it (retries);\n%.0f MiB image, links ",
           o.image_mib);
    for (unsigned k = 0; k < fleet::LINK_CLASSES; ++k)
        printf("%s%u %% at %.0f Mbit/s", k ? ", " : "", fleet::LINKS[k].percent,
               fleet::LINKS[k].mbit);
    printf("; under way and Gbit/s: the day's highest second, server unbounded\n");
    printf("%-25s %3s %9s %7s %8s %8s %9s %8s %18s %10s %8s\n", "scenario", "day", "started",
           "failed", "peak/s", "mean/s", "peak/mean", "bus.min", "at", "under way", "Gbit/s");
    for (const result &r : rs) {
        for (unsigned d = 0; d < fleet::DETAIL_DAYS; ++d) {
            const day_result &dr = r.days[d];
            if (dr.fw.total == 0 && dr.failed == 0 && dr.in_flight == 0)
                continue;
            printf("%-25s %3u %9" PRIu64 " %7" PRIu64 " %8u %8.1f %9.3f %8" PRIu64
                   " %18s %10u %8.1f\n",
                   r.sc->name, d, r.downloads[d], dr.failed, dr.fw.peak, dr.fw.mean, ratio(dr.fw),
                   dr.fw.busiest_minute, clock_text(dr.fw.busiest_minute_start).c_str(),
                   dr.in_flight, dr.gbit);
        }
    }
}

void print_progress_table(const std::vector<result> &rs)
{
    printf("\nThe eligible fleet with the image: share by the end of day N (downloads started)\n");
    printf("%-25s %9s %7s %7s %7s %7s %7s %7s %8s %10s\n", "scenario", "eligible", "d1", "d2", "d3",
           "d7", "d30", "d119", "99 % by", "left over");
    for (const result &r : rs) {
        char day99[32] = "never";
        if (r.day99 >= 0)
            snprintf(day99, sizeof day99, "day %" PRId64, r.day99);
        printf("%-25s %9" PRIu64 " %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %8s %10" PRIu64
               "\n",
               r.sc->name, r.eligible, share(downloaded_by(r, 1), r.eligible),
               share(downloaded_by(r, 2), r.eligible), share(downloaded_by(r, 3), r.eligible),
               share(downloaded_by(r, 7), r.eligible), share(downloaded_by(r, 30), r.eligible),
               share(downloaded_by(r, fleet::MAX_DAYS - 1), r.eligible), day99, r.left_over);
    }
}

void print_capacity(const result &r)
{
    printf("\nImage server of a fixed total capacity (%s): downloads share it fairly, each held "
           "to its link;\none still under way after %u s fails and is retried as the daemon "
           "retries (once, 10 minutes later, unless late)\n",
           r.sc->name, BODY_TIMEOUT);
    printf("%9s %10s %9s %10s %9s %9s %20s\n", "Gbit/s", "under way", "longest", "timed out",
           "retried", "gave up", "99 % with the image");
    for (const auto &entry : r.capacities) {
        const fleet::capacity_run &c = entry.second;
        printf("%9.0f %10u %8us %10" PRIu64 " %9" PRIu64 " %9" PRIu64 " %20s\n", entry.first,
               c.in_flight.empty() ? 0 : c.in_flight[0], c.longest, c.timed_out, c.retried,
               c.gave_up,
               c.done99 >= 0 ? clock_text(static_cast<uint32_t>(c.done99)).c_str() : "never");
    }
}

const result *find_result(const std::vector<result> &rs, const char *name)
{
    for (const result &r : rs) {
        if (strcmp(r.sc->name, name) == 0)
            return &r;
    }
    return nullptr;
}

// The spread of peak/mean on day 1 over run seeds, per scenario.
struct spread {
    std::vector<double> ratios;
    double lo() const { return *std::min_element(ratios.begin(), ratios.end()); }
    double hi() const { return *std::max_element(ratios.begin(), ratios.end()); }
    double median() const
    {
        std::vector<double> v = ratios;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

void print_bench_rows(const std::vector<result> &rs, const std::map<std::string, spread> &sp,
                      const options &o, double seconds, int64_t kib_sum)
{
    const std::string size = fleet_size(o.gateways);
    // The daemon's seed is held to the ideal draw of the same windows over the same run seeds:
    // its median peak/mean at most the highest the ideal shows, within the ideal's own spread.
    for (const result &r : rs) {
        const fleet::window_figures &f = r.days[1].policy;
        const char *ideal = r.sc->policy_minutes == 60 ? "ideal-60min" : "ideal";
        auto own = sp.find(policy_key(*r.sc)),
             ref = sp.find(policy_key(*fleet::find_scenario(ideal)));
        // One run is no spread: a target needs three seeds at least.
        const bool held = holds_target(*r.sc) && own != sp.end() && ref != sp.end() &&
                          own->second.ratios.size() >= 3 && ref->second.ratios.size() >= 3;
        char range[96] = "";
        if (own != sp.end() && own->second.ratios.size() > 1)
            snprintf(range, sizeof range, "; %zu seeds: median %.3f, %.3f-%.3f",
                     own->second.ratios.size(), own->second.median(), own->second.lo(),
                     own->second.hi());
        char tgt[96] = "-";
        bool ok = false;
        if (held) {
            ok = own->second.median() <= ref->second.hi() + 1e-9;
            snprintf(tgt, sizeof tgt, "median <= %.3f (%s's highest)", ref->second.hi(), ideal);
        }
        printf("BENCH|fleet %s %s: day-1 policy req/s peak, mean, peak/mean|%u, %.1f, %.3f%s|%s|%s"
               "\n",
               size.c_str(), r.sc->name, f.peak, f.mean, ratio(f), range, tgt,
               !held ? "-"
               : ok  ? "yes"
                     : "no");
    }
    for (const result &r : rs) {
        char day99[32] = "never";
        if (r.day99 >= 0)
            snprintf(day99, sizeof day99, "day %" PRId64, r.day99);
        uint32_t flight = 0;
        double gbit = 0;
        for (const day_result &d : r.days) {
            flight = std::max(flight, d.in_flight);
            gbit = std::max(gbit, d.gbit);
        }
        printf("BENCH|fleet %s %s: images started d0, d1, d2; most under way; Gbit/s; 99 %% "
               "by|%" PRIu64 ", %" PRIu64 ", %" PRIu64 "; %u; %.1f; %s|-|-\n",
               size.c_str(), r.sc->name, r.downloads[0], r.downloads[1], r.downloads[2], flight,
               gbit, day99);
    }
    if (const result *r = find_result(rs, "power-return")) {
        for (const auto &entry : r->capacities) {
            const fleet::capacity_run &c = entry.second;
            printf("BENCH|fleet %s power-return, image server of %.0f Gbit/s: 99 %% with the "
                   "image at, longest download s, timed out, gave up|%s, %u, %" PRIu64 ", %" PRIu64
                   "|-|-\n",
                   size.c_str(), entry.first,
                   c.done99 >= 0 ? clock_text(static_cast<uint32_t>(c.done99)).c_str() : "never",
                   c.longest, c.timed_out, c.gave_up);
        }
    }
    // The targets of a fleet of ten million: minutes, in bounded memory.
    const bool big = o.gateways >= 10000000;
    printf("BENCH|fleet %s: simulation s, %zu scenarios, %u spread runs, %u processes|%.1f|%s|%s\n",
           size.c_str(), rs.size(), o.spread, o.workers, seconds, big ? "< 300" : "-",
           !big            ? "-"
           : seconds < 300 ? "yes"
                           : "no");
    printf("BENCH|fleet %s: peak RSS MiB, all processes together|%.1f|%s|%s\n", size.c_str(),
           kib_sum / 1024.0, big ? "< 256" : "-",
           !big                   ? "-"
           : kib_sum < 256 * 1024 ? "yes"
                                  : "no");
}

} // namespace

namespace fleet_report
{

std::string clock_text(uint32_t sec)
{
    char buf[24];
    snprintf(buf, sizeof buf, "d%u %02u:%02u", sec / fleet::DAY, sec / 3600 % 24, sec / 60 % 60);
    return buf;
}

std::string fleet_size(uint64_t n)
{
    char buf[32];
    if (n % 1000000 == 0)
        snprintf(buf, sizeof buf, "%" PRIu64 "M", n / 1000000);
    else
        snprintf(buf, sizeof buf, "%" PRIu64, n);
    return buf;
}

} // namespace fleet_report

int main(int argc, char **argv)
{
    options o = parse_options(argc, argv);
    // The daemon runs in UTC here as in the workers: the capacity model's late test reads it.
    setenv("TZ", "UTC", 1);
    tzset();
    fleet::settings s;
    s.run_seed = o.seed;
    auto started = std::chrono::steady_clock::now();

    // Every chosen scenario under the run seed, then the extra seeds of the spread for the
    // scenarios whose policy figures carry a target or set one.
    std::vector<job> jobs;
    for (const fleet::scenario *sc : o.chosen)
        jobs.push_back({*sc, o.seed, false});
    std::vector<std::string> keys;
    for (const fleet::scenario *sc : o.chosen) {
        if ((!holds_target(*sc) && sc->seed != fleet::seeding::ideal) ||
            std::find(keys.begin(), keys.end(), policy_key(*sc)) != keys.end())
            continue;
        keys.push_back(policy_key(*sc));
        fleet::scenario policy_only = *sc;
        policy_only.eligible_one_in = UINT32_MAX;
        for (unsigned k = 1; k <= o.spread; ++k)
            jobs.push_back({policy_only, o.seed + k, true});
    }

    // The workers start before the parent's counts exist: they inherit none of them.
    std::vector<worker> ws = start_workers(o, jobs);
    std::vector<result> rs;
    std::map<std::string, spread> spreads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        fleet::counts sum;
        collect_job(ws, sum);
        const fleet::scenario *sc = &jobs[i].sc;
        if (i < o.chosen.size()) {
            sc = o.chosen[i];
            rs.push_back(evaluate(sc, sum, s, o));
            // Scenarios of one key give the same requests: the first one counts.
            bool first = true;
            for (size_t k = 0; k < i; ++k)
                first = first && policy_key(*o.chosen[k]) != policy_key(*sc);
            if (first)
                spreads[policy_key(*sc)].ratios.push_back(ratio(rs.back().days[1].policy));
        } else {
            spreads[policy_key(*sc)].ratios.push_back(ratio(policy_figures(sum, *sc, s, 1)));
        }
    }
    int64_t kib_sum = finish_workers(ws);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    struct rusage self = {};
    getrusage(RUSAGE_SELF, &self);
    kib_sum += self.ru_maxrss;

    printf("fleet: %" PRIu64 " gateways, %zu scenarios, %u spread runs, %u processes, %.1f s, "
           "peak RSS %.1f MiB (all processes together)\n",
           o.gateways, rs.size(), o.spread, o.workers, seconds, kib_sum / 1024.0);
    printf("day 0: the gateways start (a power return at 18:00, or spread over the day); "
           "policy window %02u:00 + dlPolicyDuration, firmware window %02u:00 + checkDuration; "
           "followed for %u days\n",
           s.policy_hour, s.check_hour, fleet::MAX_DAYS);
    print_policy_table(rs);
    print_image_table(rs, o);
    print_progress_table(rs);
    if (const result *r = find_result(rs, "power-return"))
        print_capacity(*r);
    printf("\nScenarios:\n");
    for (const result &r : rs)
        printf("  %-25s %s; windows %u/%u min\n", r.sc->name, r.sc->what, r.sc->policy_minutes,
               r.sc->fw_minutes);
    if (o.bench_rows)
        print_bench_rows(rs, spreads, o, seconds, kib_sum);
    if (!o.plot.empty()) {
        if (fleet_report::plot(o, rs, s) != 0) {
            fprintf(stderr, "fleet: gnuplot could not draw %s\n", o.plot.c_str());
            return 1;
        }
        printf("plot: %s\n", o.plot.c_str());
    }
    return 0;
}
