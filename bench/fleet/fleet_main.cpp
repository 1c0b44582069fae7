// fleet: the load a region's gateways put on the operator's policy and image servers when
// they all follow the upgrade daemon's timetable. Prints a table per scenario and, with
// --plot, draws the policy requests per second over the window with gnuplot.
#include "fleet.h"

#include "random_moment.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

const unsigned MAX_WORKERS = 256;

struct options {
    uint64_t gateways = 1000000;
    unsigned workers = 0; // 0: one per processor
    double image_mib = 64;
    double link_mbit = 20;
    std::string plot;
    std::vector<const fleet::scenario *> chosen;
    bool bench_rows = false;
};

void usage()
{
    fprintf(stderr, "usage: fleet [-n GATEWAYS] [-j WORKERS] [--image-mib MIB] [--link-mbit MBIT]\n"
                    "             [--plot FILE.png] [--scenario NAME]... [--bench]\n"
                    "scenarios:");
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
        else if (a == "--link-mbit" && number(v, &x))
            o.link_mbit = x;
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
        o.workers = static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN));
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

struct worker {
    pid_t pid;
    int fd;
};

// What a worker sends back: its counts of each scenario in turn (the parent takes one
// scenario from every worker before the next), then its peak resident memory (KiB).
void run_slice(const options &o, const fleet::settings &s, uint64_t first, uint64_t last, int fd)
{
    for (const fleet::scenario *sc : o.chosen) {
        fleet::day_counts c;
        fleet::count_devices(*sc, s, first, last, c);
        if (!write_all(fd, c.policy.data(), c.policy.size() * 4) ||
            !write_all(fd, c.fw.data(), c.fw.size() * 4))
            _exit(1);
    }
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    int64_t kib = ru.ru_maxrss;
    _exit(write_all(fd, &kib, sizeof kib) ? 0 : 1);
}

// rand() is one state per process: the fleet is cut into slices, one process each.
std::vector<worker> start_workers(const options &o, const fleet::settings &s)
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
            run_slice(o, s, first, last, p[1]);
        }
        close(p[1]);
        ws.push_back({pid, p[0]});
    }
    return ws;
}

void add_series(int fd, std::vector<uint32_t> &buf, std::vector<uint32_t> &sum)
{
    if (!read_all(fd, buf.data(), buf.size() * 4)) {
        fprintf(stderr, "fleet: a worker stopped early\n");
        exit(1);
    }
    for (uint32_t k = 0; k < fleet::DAY; ++k)
        sum[k] += buf[k];
}

// Sums the workers' counts; returns the sum of their peak resident memories (KiB).
int64_t collect(const std::vector<worker> &ws, std::vector<fleet::day_counts> &totals)
{
    std::vector<uint32_t> buf(fleet::DAY);
    for (fleet::day_counts &t : totals) {
        for (const worker &w : ws) {
            add_series(w.fd, buf, t.policy);
            add_series(w.fd, buf, t.fw);
        }
    }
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

struct result {
    const fleet::scenario *sc;
    fleet::window_figures policy, fw;
    uint64_t concurrent;
};

std::string clock_text(uint32_t sec)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%02u:%02u", sec / 3600 % 24, sec / 60 % 60);
    return buf;
}

double ratio(const fleet::window_figures &f)
{
    return f.mean > 0 ? f.peak / f.mean : 0;
}

result evaluate(const fleet::scenario *sc, const fleet::day_counts &c, const fleet::settings &s,
                double download_seconds)
{
    result r;
    r.sc = sc;
    r.policy =
        fleet::figures(c.policy, s.policy_hour * 3600, tarnel_window_span(sc->policy_minutes));
    r.fw = fleet::figures(c.fw, s.check_hour * 3600, tarnel_window_span(sc->fw_minutes));
    r.concurrent = fleet::peak_concurrent(c.fw, download_seconds);
    return r;
}

void print_tables(const std::vector<result> &rs, const options &o, double download_seconds)
{
    printf("\nPolicy server: requests per second (cron minute 0 of the policy hour plus the "
           "script's delay)\n");
    printf("%-26s %10s %10s %9s %18s\n", "scenario", "peak/s", "mean/s", "peak/mean",
           "busiest minute");
    for (const result &r : rs)
        printf("%-26s %10u %10.1f %9.3f %10" PRIu64 " at %s\n", r.sc->name, r.policy.peak,
               r.policy.mean, ratio(r.policy), r.policy.busiest_minute,
               clock_text(r.policy.busiest_minute_start).c_str());
    printf("\nImage server: downloads started per second (the firmware moment), %.0f MiB image, "
           "%.0f Mbit/s per gateway (%.1f s a download)\n",
           o.image_mib, o.link_mbit, download_seconds);
    printf("%-26s %9s %10s %9s %9s %18s %11s %9s\n", "scenario", "downloads", "peak/s", "mean/s",
           "peak/mean", "busiest minute", "concurrent", "Gbit/s");
    for (const result &r : rs)
        printf("%-26s %9" PRIu64 " %10u %9.1f %9.3f %10" PRIu64 " at %s %11" PRIu64 " %9.1f\n",
               r.sc->name, r.fw.total, r.fw.peak, r.fw.mean, ratio(r.fw), r.fw.busiest_minute,
               clock_text(r.fw.busiest_minute_start).c_str(), r.concurrent,
               r.concurrent * o.link_mbit / 1000);
    printf("\nScenarios:\n");
    for (const result &r : rs)
        printf("  %-26s %s; windows %u/%u min\n", r.sc->name, r.sc->what, r.sc->policy_minutes,
               r.sc->fw_minutes);
}

const result *find_result(const std::vector<result> &rs, const char *name)
{
    for (const result &r : rs) {
        if (strcmp(r.sc->name, name) == 0)
            return &r;
    }
    return nullptr;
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

// Power return and spread boots are held to the ideal draw of the same windows.
void bench_policy_row(const std::string &size, const result *r, const result *ideal)
{
    if (r == nullptr)
        return;
    const bool target = ideal != nullptr && r->sc->seed == fleet::seeding::daemon;
    const double limit = target ? ratio(ideal->policy) * 1.05 : 0;
    char tgt[64] = "-";
    if (target)
        snprintf(tgt, sizeof tgt, "peak/mean <= %.3f", limit);
    printf("BENCH|fleet %s %s: policy req/s peak, mean, peak/mean|%u, %.1f, %.3f|%s|%s\n",
           size.c_str(), r->sc->name, r->policy.peak, r->policy.mean, ratio(r->policy), tgt,
           !target                     ? "-"
           : ratio(r->policy) <= limit ? "yes"
                                       : "no");
}

void bench_image_row(const std::string &size, const result *r, const options &o)
{
    if (r == nullptr)
        return;
    printf("BENCH|fleet %s %s: image starts/s peak, at once, Gbit/s (%.0f MiB, %.0f Mbit/s)|%u, "
           "%" PRIu64 ", %.1f|-|-\n",
           size.c_str(), r->sc->name, o.image_mib, o.link_mbit, r->fw.peak, r->concurrent,
           r->concurrent * o.link_mbit / 1000);
}

void print_bench_rows(const std::vector<result> &rs, const options &o, double seconds,
                      int64_t kib_sum)
{
    const std::string size = fleet_size(o.gateways);
    const result *ideal = find_result(rs, "ideal"), *ideal60 = find_result(rs, "ideal-60min");
    bench_policy_row(size, find_result(rs, "power-return"), ideal);
    bench_policy_row(size, find_result(rs, "power-return-naive"), nullptr);
    bench_policy_row(size, find_result(rs, "spread-boots"), ideal);
    bench_policy_row(size, find_result(rs, "spread-boots-naive"), nullptr);
    bench_policy_row(size, find_result(rs, "power-return-60min"), ideal60);
    bench_policy_row(size, ideal, nullptr);
    bench_policy_row(size, ideal60, nullptr);
    bench_image_row(size, find_result(rs, "power-return"), o);
    bench_image_row(size, find_result(rs, "spread-boots-naive"), o);
    bench_image_row(size, find_result(rs, "power-return-10pct"), o);
    bench_image_row(size, find_result(rs, "power-return-60min"), o);
    // The targets of a fleet of ten million: minutes, in bounded memory.
    const bool big = o.gateways >= 10000000;
    printf("BENCH|fleet %s: simulation s, %zu scenarios, %u processes|%.1f|%s|%s\n", size.c_str(),
           rs.size(), o.workers, seconds, big ? "< 300" : "-",
           !big            ? "-"
           : seconds < 300 ? "yes"
                           : "no");
    printf("BENCH|fleet %s: peak RSS MiB, all processes together|%.1f|%s|%s\n", size.c_str(),
           kib_sum / 1024.0, big ? "< 256" : "-",
           !big                   ? "-"
           : kib_sum < 256 * 1024 ? "yes"
                                  : "no");
}

bool write_plot_data(const std::string &path, const std::vector<fleet::day_counts> &totals,
                     const fleet::settings &s, uint32_t len)
{
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        return false;
    for (uint32_t k = 0; k < len; ++k) {
        fprintf(f, "%u", k);
        for (const fleet::day_counts &c : totals)
            fprintf(f, " %u", c.policy[(s.policy_hour * 3600 + k) % fleet::DAY]);
        fprintf(f, "\n");
    }
    return fclose(f) == 0;
}

// One panel a scenario, on one scale except the naive ones, whose spikes would flatten the rest.
bool write_plot_script(const std::string &path, const std::string &data, const std::string &png,
                       const std::vector<result> &rs, const options &o, uint32_t len)
{
    uint32_t ymax = 1;
    for (const result &r : rs) {
        if (r.sc->seed != fleet::seeding::time_only && r.policy.peak > ymax)
            ymax = r.policy.peak;
    }
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        return false;
    unsigned cols = rs.size() < 3 ? static_cast<unsigned>(rs.size()) : 3;
    unsigned rows = static_cast<unsigned>((rs.size() + cols - 1) / cols);
    fprintf(f, "set terminal pngcairo size %u,%u font 'sans,10'\nset output '%s'\n", 520 * cols,
            330 * rows + 40, png.c_str());
    fprintf(f,
            "set multiplot layout %u,%u title 'Policy requests per second, %s gateways "
            "(x: minutes after the policy hour)'\n",
            rows, cols, fleet_size(o.gateways).c_str());
    fprintf(f, "set xrange [0:%u]\nset xtics 30\nunset key\nset grid\n", (len + 59) / 60);
    for (size_t i = 0; i < rs.size(); ++i) {
        const result &r = rs[i];
        if (r.sc->seed == fleet::seeding::time_only)
            fprintf(f, "set yrange [0:*]\n");
        else
            fprintf(f, "set yrange [0:%u]\n", ymax + ymax / 10);
        fprintf(f, "set title \"%s: peak %u/s, peak/mean %.2f%s\"\n", r.sc->name, r.policy.peak,
                ratio(r.policy), r.sc->seed == fleet::seeding::time_only ? " (own scale)" : "");
        fprintf(f, "plot '%s' using ($1/60):%zu with lines lw 1 lc rgb '%s'\n", data.c_str(), i + 2,
                r.sc->seed == fleet::seeding::time_only ? "#c03030" : "#2060a0");
    }
    fprintf(f, "unset multiplot\n");
    return fclose(f) == 0;
}

int run_gnuplot(const std::string &script)
{
    char *argv[] = {const_cast<char *>("gnuplot"), const_cast<char *>(script.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return 0;
}

int plot(const options &o, const std::vector<fleet::day_counts> &totals,
         const std::vector<result> &rs, const fleet::settings &s)
{
    uint32_t len = 0;
    for (const result &r : rs)
        len = r.sc->policy_minutes * 60 > len ? r.sc->policy_minutes * 60 : len;
    char dir[] = "/tmp/fleet-plot-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return -1;
    std::string data = std::string(dir) + "/requests.dat", script = std::string(dir) + "/plot.gp";
    int ret =
        write_plot_data(data, totals, s, len) && write_plot_script(script, data, o.plot, rs, o, len)
            ? run_gnuplot(script)
            : -1;
    unlink(data.c_str());
    unlink(script.c_str());
    rmdir(dir);
    return ret;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse_options(argc, argv);
    fleet::settings s;
    const double download_seconds = o.image_mib * 8 * 1048576 / (o.link_mbit * 1e6);
    auto started = std::chrono::steady_clock::now();

    // The workers start before the parent's counts exist: they inherit none of them.
    std::vector<worker> ws = start_workers(o, s);
    std::vector<fleet::day_counts> totals(o.chosen.size());
    int64_t kib_sum = collect(ws, totals);
    std::vector<result> rs;
    for (size_t i = 0; i < o.chosen.size(); ++i)
        rs.push_back(evaluate(o.chosen[i], totals[i], s, download_seconds));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    struct rusage self = {};
    getrusage(RUSAGE_SELF, &self);
    kib_sum += self.ru_maxrss;

    printf("fleet: %" PRIu64 " gateways, %zu scenarios, %u processes, %.1f s, peak RSS %.1f MiB "
           "(all processes together)\n",
           o.gateways, rs.size(), o.workers, seconds, kib_sum / 1024.0);
    printf("policy window %02u:00 + dlPolicyDuration, firmware window %02u:00 + checkDuration; "
           "mean over the seconds the daemon draws from (the window less its last 2 minutes)\n",
           s.policy_hour, s.check_hour);
    print_tables(rs, o, download_seconds);
    if (o.bench_rows)
        print_bench_rows(rs, o, seconds, kib_sum);
    if (!o.plot.empty()) {
        if (plot(o, totals, rs, s) != 0) {
            fprintf(stderr, "fleet: gnuplot could not draw %s\n", o.plot.c_str());
            return 1;
        }
        printf("plot: %s\n", o.plot.c_str());
    }
    return 0;
}
