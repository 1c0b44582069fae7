// Bringing a package file to the gateway (wget).
// 32-bit builds: inode numbers, directory offsets and sizes of large file systems.
#define _FILE_OFFSET_BITS 64
#include "pkg_fetch.h"

#include "log.h"
#include "holders.h"
#include "paths.h"
#include "pkg_helpers.h"
#include "tool_run.h"
#include "run_limits.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <syslog.h>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{

// Fetches a package in two wget runs: a probe that only asks for the size, then a download whose
// bytes the daemon writes to the destination under a limit. download_start launches the probe,
// probe_done judges its output and launches the download, and get_done judges that; each path ends
// in download_end, which sets the result and calls `done`. All state lives in the pkg_download,
// which must stay in place until then or until download_abandon. The free-space query at the end
// stands apart.
const char *const kWgetErrors[] = {"bad address",       "can't connect to", "server returned error",
                                   "unable to resolve", "unreachable",      "404 Not Found"};

// Reading stops at the first character that is no digit, so "2.5M)" gives 2, and text without a
// number gives 0. Larger values are clamped instead of wrapping.
int32_t parse_i32(const char *text)
{
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The size that a "Length:" line of the probe announces.
int64_t length_of(std::string_view line)
{
    // The size is taken from the parentheses: "Length: 2621440 (2.5M)" gives 2 * 1048576 =
    // 2097152, rounded down. A line without them counts as 1024 bytes.
    size_t open = line.find('(');
    if (open == std::string_view::npos)
        return 1024;
    size_t close = line.find(')');
    if (close == std::string_view::npos)
        return 0;
    std::string number(line.substr(open + 1));
    int64_t unit = 1;
    switch (close > 0 ? line[close - 1] : '\0') {
    case 'K':
        unit = 1024;
        break;
    case 'M':
        unit = 1048576;
        break;
    case 'G':
        unit = 1073741824;
        break;
    default:
        break;
    }
    // The product fits: at most 2^31 times 2^30.
    return static_cast<int64_t>(parse_i32(number.c_str())) * unit;
}

// Size announced by the probe's output: the last "Length:" line counts; none gives 0.
int64_t probe_size(std::string_view out)
{
    int64_t size = 0;
    while (!out.empty()) {
        size_t end = out.find('\n');
        std::string_view line = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
        if (line.find("Length:") != std::string_view::npos)
            size = length_of(line);
    }
    return size;
}

// A file that cannot be opened counts as holding no error.
bool has_wget_error(const std::string &path)
{
    file_holder f(std::fopen(path.c_str(), "re"));
    if (!f.valid())
        return false;
    char *line = nullptr;
    size_t cap = 0;
    bool found = false;
    // getline reuses and enlarges one buffer, so a single free after the loop is enough.
    while (!found && getline(&line, &cap, f.get()) >= 0) {
        for (const char *text : kWgetErrors)
            found = found || std::strstr(line, text) != nullptr;
    }
    std::free(line);
    return found;
}

// Returns -1 so that a caller can set the reason and the result in one expression. The string is
// allocated and belongs to whoever holds `failreason`.
int fail_with(char **failreason, const char *reason)
{
    if (failreason != nullptr)
        *failreason = strdup(reason);
    return -1;
}

int fail_size(char **failreason)
{
    char reason[32];
    std::snprintf(reason, sizeof reason, "file size > %d", OSTREL_DOWNLOAD_LIMIT);
    return fail_with(failreason, reason);
}

// More than any probe prints.
const uint64_t kProbeOutputLimit = 1048576;

// Call it after the run has been reset, as the reset would discard these values.
void set_time_limits(tool_run *run)
{
    run->time_ms = g_limits.fetch_time_ms;
    run->idle_ms = g_limits.fetch_idle_ms;
}

// Setting both to -1 makes a second call harmless: get_done closes the files, then download_end
// does so again, and by then the numbers could belong to other files.
void close_files(pkg_download *d)
{
    if (d->out_fd >= 0)
        close(d->out_fd);
    if (d->err_fd >= 0)
        close(d->err_fd);
    d->out_fd = -1;
    d->err_fd = -1;
}

// `done` comes last and `d` is not touched after it.
void download_end(pkg_download *d, int rc)
{
    close_files(d);
    d->rc = rc;
    if (d->done != nullptr)
        d->done(d);
}

void get_done(tool_run *run)
{
    auto *d = static_cast<pkg_download *>(run->owner);
    close_files(d);
    // A run that did not complete leaves a partial file, so the destination is removed along with
    // the error output.
    if (run->outcome != TOOL_DONE) {
        unlink(d->dest.c_str());
        unlink(d->err_path.c_str());
        download_end(d, run->outcome == TOOL_OVER_LIMIT ? fail_size(&d->reason)
                                                        : fail_with(&d->reason, "wget failed"));
        return;
    }
    // A completed run may still have failed, so wget's messages are searched before the error file
    // is removed.
    bool failed = has_wget_error(d->err_path);
    unlink(d->err_path.c_str());
    download_end(d, failed ? fail_with(&d->reason, "wget failed") : 0);
}

// Output without a "Length:" line gives size 0 and passes; the limit on the download itself then
// decides.
void probe_done(tool_run *run)
{
    auto *d = static_cast<pkg_download *>(run->owner);
    int64_t size = probe_size(run->text);
    if (size < 0 || size > OSTREL_DOWNLOAD_LIMIT) {
        download_end(d, fail_size(&d->reason));
        return;
    }
    // wget writes the body to the daemon, which counts it: the limit holds for what arrives,
    // whatever the server announced. A file left in place (or planted) is never written
    // through.
    unlink(d->dest.c_str());
    d->out_fd = open(d->dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (d->out_fd < 0) {
        download_end(d, fail_with(&d->reason, "wget failed"));
        return;
    }
    d->err_path = ostrel::root_path(OSTREL_WGET_STDERR);
    d->err_fd =
        open(d->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without an error file the download still goes on.
    if (d->err_fd < 0)
        d->err_fd = open_null();
    const char *get[] = {"wget", d->url.c_str(), "-O", "-", nullptr};
    // `run` is this same object, so the reset wipes the probe's output; it has to be read before
    // this point.
    d->run = tool_run();
    d->run.capture = true;
    d->run.sink = d->out_fd;
    d->run.err = d->err_fd;
    d->run.limit = OSTREL_DOWNLOAD_LIMIT;
    set_time_limits(&d->run);
    d->run.owner = d;
    d->run.done = get_done;
    tool_run_start(&d->run, get, d->in_loop);
}

} // namespace

// Once a reason is handed over, the caller frees it. On success *failreason is not written.
int _download_app(const char *url, const char *dest, char **failreason)
{
    pkg_download d;
    d.url = url != nullptr ? url : "";
    d.dest = dest != nullptr ? dest : "";
    download_start(&d, false);
    if (failreason != nullptr && d.reason != nullptr)
        *failreason = d.reason;
    else
        std::free(d.reason);
    return d.rc;
}

void download_start(pkg_download *d, bool in_loop)
{
    d->in_loop = in_loop;
    // Counts as failed until download_end stores the result.
    d->rc = -1;
    // A URL that wget would read as an option is no address.
    if (d->url.empty() || d->dest.empty() || d->url[0] == '-') {
        download_end(d, fail_with(&d->reason, "wget failed"));
        return;
    }
    const char *spider[] = {"wget", "--spider", d->url.c_str(), nullptr};
    d->run = tool_run();
    d->run.capture = true;
    // wget reports on its error stream, so that is merged into the captured text that probe_size
    // searches.
    d->run.err = TOOL_ERR_MERGE;
    d->run.limit = kProbeOutputLimit;
    set_time_limits(&d->run);
    d->run.owner = d;
    d->run.done = probe_done;
    // With in_loop false the whole chain has ended when this returns, since _download_app reads
    // the result straight afterwards.
    tool_run_start(&d->run, spider, in_loop);
}

// The run is given up first, before its files are closed and removed. `done` is not called from
// here. The destination is removed even if the probe was still running; err_path is empty until
// the probe has passed.
void download_abandon(pkg_download *d)
{
    tool_run_abandon(&d->run);
    close_files(d);
    unlink(d->dest.c_str());
    if (!d->err_path.empty())
        unlink(d->err_path.c_str());
}

// 0 stands for a failed query as well as for a full file system.
uint32_t _get_available_kbytes(const char *path)
{
    struct statvfs st;
    if (path == nullptr || statvfs(path, &st) != 0) {
        _log(LOG_WARNING, "Failed to statvfs for %s\n", path != nullptr ? path : "(null)");
        return 0;
    }
    uint64_t frag = st.f_frsize;
    uint64_t avail = st.f_bavail;
    if (frag == 0) {
        _log(LOG_WARNING, "Unknown block size for target filesystem.\n");
        return 0;
    }
    // Dividing first avoids the product of two large numbers: 1000 blocks of 4096 bytes give 1000
    // * 4 = 4000, and 1000 blocks of 512 give 1000 / 2 = 500.
    uint64_t kb = frag >= 1024 ? avail * (frag / 1024) : avail / (1024 / frag);
    // Larger file systems report the highest 32-bit value instead of wrapping to a small one.
    return kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb);
}
