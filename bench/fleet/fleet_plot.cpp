// The fleet's plot: one panel for each question an operator asks of the model, drawn by
// gnuplot from data files in a private temporary directory.
#include "fleet_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Turns the figures already computed for each scenario into one PNG by handing gnuplot a set of
// column files and a script. The entry point picks the scenarios for each panel, writes their data
// files into a temporary directory, writes the script, runs gnuplot and waits for it, then removes
// everything but the picture. Data and script meet only by position: the place of a scenario in a
// vector fixes its column or block, so a data writer and the panel that reads its file must get
// the same vector. A failure on the way skips the remaining steps but not the removal.
extern char **environ;

namespace fleet_report
{

namespace
{

// Indexed modulo 6, so the line at position 6 would take the first colour again. The bounded line
// of the download panels is drawn in black instead.
const char *const COLOURS[] = {"#2060a0", "#e08020", "#c03030", "#30a040", "#8040a0", "#606060"};

// The pointer returned points into rs, so rs must neither grow nor go away while it is used. Null
// means that the scenario was not among those run.
const result *find(const std::vector<result> &rs, const char *name)
{
    for (const result &r : rs) {
        if (strcmp(r.sc->name, name) == 0)
            return &r;
    }
    return nullptr;
}

// The results of these names that were run, in this order.
std::vector<const result *> pick(const std::vector<result> &rs,
                                 std::initializer_list<const char *> names)
{
    // Names that were not run leave no gap: if the second of three is absent, the third moves up
    // to position 1, and its column and colour move with it.
    std::vector<const result *> out;
    for (const char *n : names) {
        if (const result *r = find(rs, n))
            out.push_back(r);
    }
    return out;
}

// Day 1's requests per second, the highest second of each minute of the policy window: a row
// per minute, a column per scenario.
void write_requests(FILE *f, const std::vector<const result *> &rs)
{
    // Policy windows differ in length between scenarios, so the rows run to the longest. A shorter
    // scenario gets zeros after its end, which keeps the number of columns the same in every row.
    size_t len = 0;
    for (const result *r : rs)
        len = std::max(len, r->requests.size());
    // A last minute that is only partly filled still gets a row: 61 seconds give rows 0 and 1.
    for (size_t m = 0; m * 60 < len; ++m) {
        fprintf(f, "%zu", m);
        for (const result *r : rs) {
            uint32_t most = 0;
            for (size_t k = m * 60; k < m * 60 + 60 && k < r->requests.size(); ++k)
                most = std::max(most, r->requests[k]);
            fprintf(f, " %u", most);
        }
        fprintf(f, "\n");
    }
}

// The distribution of day 1's requests per second: a block per scenario, each distinct count
// with the share of the window's seconds that saw at most that many.
void write_cdf(FILE *f, const std::vector<const result *> &rs)
{
    for (const result *r : rs) {
        // Sorted in a copy, because the results are const and the time order is still needed by
        // the panels over time.
        std::vector<uint32_t> v = r->requests;
        std::sort(v.begin(), v.end());
        for (size_t i = 0; i < v.size(); ++i) {
            // Only the last of a run of equal counts is written, where i + 1 is the number of
            // seconds with at most that count. The seconds 0, 0, 3, 5 give the rows 0 0.50, 3 0.75
            // and 5 1.00.
            if (i + 1 == v.size() || v[i + 1] != v[i])
                fprintf(f, "%u %.6f\n", v[i], static_cast<double>(i + 1) / v.size());
        }
        // Two blank lines end a gnuplot data set, which lets the script choose a scenario's block
        // with "index".
        fprintf(f, "\n\n");
    }
}

// A line of the download panels: a scenario's day, against an unbounded server or against
// the server of bounded capacity.
struct day_line {
    // Borrowed from the caller's results, not owned.
    const result *r;
    unsigned day;
    // When true, the series come from r->capacity, so the result must have has_capacity set.
    bool bounded;
    std::string title;
};

// Minutes of a day's firmware window that the download panels show, from its opening.
const uint32_t FLIGHT_MINUTES = 170;

// Per minute of the firmware window: downloads under way and Gbit/s of each line (the
// minute's highest second).
void write_flight(FILE *f, const std::vector<day_line> &lines, const fleet::settings &s)
{
    for (uint32_t m = 0; m < FLIGHT_MINUTES; ++m) {
        // The x value is an hour of the day, so different days lie over each other: m = 90 is an
        // hour and a half after the window opens.
        fprintf(f, "%.4f", s.check_hour + m / 60.0);
        for (const day_line &l : lines) {
            uint32_t most = 0;
            double g = 0;
            // Counted from the start of day 0, as the series are: on day 1 it is 1440 plus the
            // opening minute plus m. It must stay below the fleet::DETAIL / 60 entries of the
            // minute series.
            uint32_t minute = l.day * 24 * 60 + s.check_hour * 60 + m;
            if (!l.bounded) {
                // These series are already reduced to each minute's highest second, and evaluate()
                // fills them only when a plot was asked for.
                most = l.r->flight_minutes[minute];
                g = l.r->gbit_minutes[minute];
            } else {
                // The capacity run is kept per second, so its minute is reduced here. It has to be
                // r->capacity: the entries of r->capacities keep just a single peak value.
                for (uint32_t t = minute * 60; t < minute * 60 + 60; ++t) {
                    most = std::max(most, l.r->capacity.in_flight[t]);
                    // The series holds floats and g is a double, so the type has to be named for
                    // std::max to accept both.
                    g = std::max<double>(g, l.r->capacity.gbit[t]);
                }
            }
            fprintf(f, " %u %.3f", most, g);
        }
        fprintf(f, "\n");
    }
}

// The download panel's lines: column `first` of each line's pair.
void plot_lines(FILE *f, const std::string &data, const std::vector<day_line> &lines,
                unsigned first)
{
    // Line i owns columns 2 + 2i and 3 + 2i of the file. With first = 2 the third line reads
    // column 6, its downloads under way; with first = 3 it reads column 7, its Gbit/s.
    fprintf(f, "plot ");
    for (size_t i = 0; i < lines.size(); ++i)
        fprintf(f, "%s'%s' using 1:%zu with lines lw 1.5 %s lc rgb '%s' title '%s'", i ? ", " : "",
                data.c_str(), first + 2 * i, lines[i].bounded ? "dt 2" : "dt 1",
                lines[i].bounded ? "#000000" : COLOURS[i % 6], lines[i].title.c_str());
    fprintf(f, "\n");
}

// By the end of each day: the share of the eligible fleet that has started its download.
void write_share(FILE *f, const std::vector<const result *> &rs)
{
    // Running totals, one for each scenario, carried from row to row.
    std::vector<uint64_t> sum(rs.size(), 0);
    for (unsigned d = 0; d < fleet::MAX_DAYS; ++d) {
        // Days are written from 1, since the panel's x axis is logarithmic and has no place for 0.
        fprintf(f, "%u", d + 1);
        for (size_t i = 0; i < rs.size(); ++i) {
            sum[i] += rs[i]->downloads[d];
            double e = static_cast<double>(rs[i]->eligible);
            // A scenario with no eligible gateways is drawn at 0 rather than divided by zero.
            fprintf(f, " %.4f", e > 0 ? 100.0 * static_cast<double>(sum[i]) / e : 0);
        }
        fprintf(f, "\n");
    }
}

// "plot" with one line per column of `data` from column `first`, `step` apart. The naive
// seed puts a minute's load into one second: it is drawn as a spike.
void plot_columns(FILE *f, const std::string &data, const std::vector<const result *> &rs,
                  unsigned first, unsigned step, const char *style)
{
    // The command is left without its newline, so the caller must print one before the next
    // gnuplot command.
    fprintf(f, "plot ");
    for (size_t i = 0; i < rs.size(); ++i) {
        const bool spike = rs[i]->sc->seed == fleet::seeding::time_only;
        fprintf(f, "%s'%s' using 1:%zu with %s lw %s lc rgb '%s' title '%s'", i ? ", " : "",
                data.c_str(), first + i * step, spike ? "impulses" : style, spike ? "4" : "1.5",
                COLOURS[i % 6], rs[i]->sc->name);
    }
}

// The writer is a plain function pointer, so the panels that need only the results share the
// opening and closing.
bool write_file(const std::string &path, const std::vector<const result *> &rs,
                void (*writer)(FILE *, const std::vector<const result *> &))
{
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        return false;
    writer(f, rs);
    // fclose() writes out what is still buffered, so a disk that fills up at that point is
    // reported here as a failure.
    return fclose(f) == 0;
}

// The flight file serves two panels, downloads under way and bandwidth, through different columns.
struct plot_files {
    std::string requests, cdf, storm, flight, share, script;
};

// The six panels fill the 3 by 2 layout in the order they are plotted. Gnuplot keeps its settings
// from one panel to the next, so each block must undo or replace what the one before it set;
// moving a panel means checking its axes, ranges, tics and key.
bool write_script(const plot_files &p, const options &o, const fleet::settings &s,
                  const std::vector<const result *> &seeds,
                  const std::vector<const result *> &storm, const std::vector<day_line> &flight,
                  const std::vector<const result *> &share)
{
    FILE *f = fopen(p.script.c_str(), "we");
    if (f == nullptr)
        return false;
    const std::string size = fleet_size(o.gateways);
    // The name goes inside single quotes, which holds because parse_options() refuses a name with
    // a quote or a newline.
    fprintf(f, "set terminal pngcairo size 1500,1400 font 'sans,10'\nset output '%s'\n",
            o.plot.c_str());
    fprintf(f,
            "set multiplot layout 3,2 title 'The upgrade timetable of %s gateways: a power "
            "return at 18:00 of day 0 (image %.0f MiB)' font 'sans,13'\n",
            size.c_str(), o.image_mib);
    fprintf(f, "set grid\nset key top right box opaque font 'sans,9'\n");

    fprintf(f,
            "set title 'How many policy requests per second? Day 1, by seeding (log scale)'\n"
            "set xlabel 'minutes after %02u:00 of day 1'\n"
            "set ylabel 'requests per second (highest second of the minute)'\n"
            "set logscale y\nset yrange [1:*]\nset xtics 15\n",
            s.policy_hour);
    plot_columns(f, p.requests, seeds, 2, 1, "lines");
    fprintf(f, "\nunset logscale y\n");

    // Two single quotes inside a single-quoted gnuplot string stand for one apostrophe.
    fprintf(f, "set title 'How evenly do they fall? Per-second distribution, day 1 (CDF)'\n"
               "set xlabel 'requests in one second (log scale)'\n"
               "set ylabel 'share of the window''s seconds with at most that many'\n"
               "set logscale x\nset xrange [1:*]\nset yrange [0:1.02]\nset xtics auto\n"
               "set key bottom right\nplot ");
    // Block i of the file belongs to seeds[i], as write_cdf() wrote them in that order.
    for (size_t i = 0; i < seeds.size(); ++i)
        fprintf(f, "%s'%s' index %zu using 1:2 with steps lw 1.5 lc rgb '%s' title '%s'",
                i ? ", " : "", p.cdf.c_str(), i, COLOURS[i % 6], seeds[i]->sc->name);
    // Back to automatic x limits and a linear axis, or the next panel, in minutes, would inherit
    // the log scale.
    fprintf(f, "\nunset logscale x\nset xrange [*:*]\nset key top right\n");

    fprintf(f,
            "set title 'The policy server down 02:30-03:30: the retries when it returns'\n"
            "set xlabel 'minutes after %02u:00 of day 1'\n"
            "set ylabel 'requests per second (highest second of the minute)'\n"
            "set yrange [0:*]\nset xtics 15\n",
            s.policy_hour);
    plot_columns(f, p.storm, storm, 2, 1, "lines");
    fprintf(f, "\n");

    // The x range matches the rows of write_flight(): 170 minutes end 2.83 hours after the
    // opening.
    fprintf(f,
            "set title 'How many image downloads are under way? By day (highest second "
            "of each minute)'\nset xlabel 'time of day (hours)'\n"
            "set ylabel 'downloads under way (log scale)'\nset logscale y\nset yrange [1:*]\n"
            "set xrange [%u:%.2f]\nset xtics 0.5\n",
            s.check_hour, s.check_hour + FLIGHT_MINUTES / 60.0);
    fprintf(f, "set key bottom right\n");
    plot_lines(f, p.flight, flight, 2);
    fprintf(f, "set key center right\n");
    // This panel keeps the x range and tics of the one before. The link mix in the title is fixed
    // text, not read from fleet::LINKS, so a change there has to be made here too.
    fprintf(f, "set title 'How much image-server bandwidth? By day (links: 20 %% 10, 30 %% 30, "
               "35 %% 100, 15 %% 300 Mbit/s)'\nunset logscale y\nset yrange [0:*]\n"
               "set ylabel 'Gbit/s (highest second of the minute)'\n");
    plot_lines(f, p.flight, flight, 3);

    fprintf(f,
            "set title 'When has the fleet the image? Share of the eligible gateways that "
            "have downloaded'\nset xlabel 'end of day (log scale)'\n"
            "set ylabel '%% of eligible gateways'\nset logscale x\nset xrange [1:%u]\n"
            "set xtics (1,2,3,5,7,10,20,30,60,100)\nset yrange [0:100]\nset ytics 10\n"
            "set key bottom right\n",
            fleet::MAX_DAYS);
    // Steps, because a share is known only at the end of each day.
    plot_columns(f, p.share, share, 2, 1, "steps");
    fprintf(f, "\nunset multiplot\n");
    return fclose(f) == 0;
}

// Returns 0 only if gnuplot was started and exited with status 0; an end by a signal counts as
// failure.
int run_gnuplot(const std::string &script)
{
    // posix_spawnp() takes pointers to non-const char but does not change the strings.
    char *argv[] = {const_cast<char *>("gnuplot"), const_cast<char *>(script.c_str()), nullptr};
    pid_t pid = 0;
    // Looks gnuplot up in PATH and returns an error number directly, rather than through errno.
    if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return 0;
}

} // namespace

int plot(const options &o, const std::vector<result> &rs, const fleet::settings &s)
{
    // mkdtemp() replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/fleet-plot-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return -1;
    const std::string d = dir;
    // The paths fill the struct by position, so their order must follow its members.
    plot_files p = {d + "/requests.dat", d + "/cdf.dat",   d + "/storm.dat",
                    d + "/flight.dat",   d + "/share.dat", d + "/plot.gp"};
    const auto seeds = pick(rs, {"power-return", "ideal", "power-return-no-word",
                                 "power-return-same-word", "power-return-naive"});
    const auto storm = pick(rs, {"power-return", "policy-down-1h"});
    std::vector<day_line> flight;
    for (const result *r : pick(rs, {"power-return", "image-down-1h", "power-return-60min"})) {
        // A day on which no download started gets no line, neither in the data nor in the panels.
        for (unsigned day = 1; day <= 2; ++day) {
            if (r->downloads[day] != 0)
                flight.push_back(
                    {r, day, false, std::string(r->sc->name) + ", day " + std::to_string(day)});
        }
    }
    if (const result *r = find(rs, "power-return")) {
        char title[96];
        snprintf(title, sizeof title, "power-return, day 1, server of %.0f Gbit/s",
                 o.capacity_gbit);
        // Added last, after at most six unbounded lines, so it does not shift their colours.
        if (r->has_capacity)
            flight.push_back({r, 1, true, title});
    }
    const auto share = pick(rs, {"power-return", "spread-boots", "policy-down-1h", "image-down-1h",
                                 "power-return-60min", "ideal"});
    bool ok = write_file(p.requests, seeds, write_requests) &&
              write_file(p.cdf, seeds, write_cdf) && write_file(p.storm, storm, write_requests) &&
              write_file(p.share, share, write_share);
    // Written apart from the others because its writer takes day lines and the settings, which
    // write_file() cannot pass.
    if (ok) {
        FILE *f = fopen(p.flight.c_str(), "we");
        ok = f != nullptr;
        if (ok) {
            write_flight(f, flight, s);
            ok = fclose(f) == 0;
        }
    }
    ok = ok && write_script(p, o, s, seeds, storm, flight, share);
    int ret = ok ? run_gnuplot(p.script) : -1;
    // Runs after failures too; unlinking a file that was never written does nothing. The files
    // must go first, as rmdir() removes only an empty directory.
    for (const std::string *path : {&p.requests, &p.cdf, &p.storm, &p.flight, &p.share, &p.script})
        unlink(path->c_str());
    rmdir(dir);
    return ret;
}

} // namespace fleet_report
