// Bringing a package file to the gateway (wget) and opening it (tar).
// 32-bit builds: inode numbers, directory offsets and sizes of large file systems.
#define _FILE_OFFSET_BITS 64
#include "pkg_fetch.h"

#include "tools.h"
#include "paths.h"
#include "pkg_helpers.h"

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
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

unsigned int fetch_time_limit_ms = 5 * 60 * 1000;
unsigned int extract_time_limit_ms = 60 * 1000;

namespace
{

// The inner archive can be no larger than a package; a control file is a few lines of text.
const uint64_t kControlArchiveLimit = OSTREL_DOWNLOAD_LIMIT;
const uint64_t kControlFileLimit = 1048576;

// Standard error joins standard output on the pipe.
const int kMergeStderr = -2;

const char *const kWgetErrors[] = {"bad address",       "can't connect to", "server returned error",
                                   "unable to resolve", "unreachable",      "404 Not Found"};

struct fd_holder {
    int fd;
    explicit fd_holder(int f) : fd(f) {}
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
};

enum pump_result { PUMP_DONE, PUMP_OVER_LIMIT, PUMP_TIMEOUT, PUMP_FAILED };

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Waits up to the deadline for the pipe to be readable; false on time-out or error.
bool wait_readable(int fd, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Moves what the child writes on `in` to `out`, or appends it to `text` when out < 0, until
// the child closes the pipe; stops as soon as more than `limit` bytes came.
pump_result pump(int in, int out, std::string *text, uint64_t limit, int64_t deadline)
{
    uint64_t total = 0;
    char buf[16384];
    for (;;) {
        if (!wait_readable(in, deadline))
            return now_ms() >= deadline ? PUMP_TIMEOUT : PUMP_FAILED;
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return PUMP_FAILED;
        if (n == 0)
            return PUMP_DONE;
        total += static_cast<uint64_t>(n);
        if (total > limit)
            return PUMP_OVER_LIMIT;
        if (out < 0)
            text->append(buf, static_cast<size_t>(n));
        else if (!write_all(out, buf, static_cast<size_t>(n)))
            return PUMP_FAILED;
    }
}

// Runs argv with its standard output on a pipe that `pump` empties; standard error goes to
// `err` (or joins the pipe). A child that overruns the limit or the time is killed.
pump_result run_pumped(const char *const argv[], int err, int out, std::string *text,
                       uint64_t limit, unsigned int time_ms)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return PUMP_FAILED;
    tool_io io;
    io.out = fds[1];
    io.err = err == kMergeStderr ? fds[1] : err;
    pid_t pid = spawn_tool(argv, io);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return PUMP_FAILED;
    }
    pump_result r = pump(fds[0], out, text, limit, now_ms() + time_ms);
    if (r != PUMP_DONE)
        kill(pid, SIGKILL);
    close(fds[0]);
    wait_tool(pid);
    return r;
}

// Writes one member of a gzip tar archive to a new file. tar only prints the member on its
// standard output, so whatever names, links or types the archive holds, it creates nothing.
bool extract_member(const char *archive, const char *member, const std::string &out_path,
                    uint64_t limit)
{
    fd_holder out(
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return false;
    fd_holder null(open_null());
    // Packages name their members with or without a leading "./".
    std::string dotted = std::string("./") + member;
    const char *argv[] = {"tar", "xzOf", archive, dotted.c_str(), member, nullptr};
    return run_pumped(argv, null.fd, out.fd, nullptr, limit, extract_time_limit_ms) == PUMP_DONE;
}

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

bool has_wget_error(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char *line = nullptr;
    size_t cap = 0;
    bool found = false;
    while (!found && getline(&line, &cap, f) >= 0) {
        for (const char *text : kWgetErrors)
            found = found || std::strstr(line, text) != nullptr;
    }
    std::free(line);
    std::fclose(f);
    return found;
}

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

} // namespace

char *_extract_control_file(const char *pkg_path)
{
    if (pkg_path == nullptr || pkg_path[0] == '\0')
        return nullptr;
    std::string tmpl = ostrel::root_path(OSTREL_EXTRACT_TEMPLATE);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return nullptr;
    std::string dir = name.data();
    std::string inner = dir + "/control.tar.gz";
    std::string control = dir + "/control";
    if (!extract_member(pkg_path, "control.tar.gz", inner, kControlArchiveLimit) ||
        !_is_non_empty_file_exist(inner.c_str()) ||
        !extract_member(inner.c_str(), "control", control, kControlFileLimit) ||
        !_is_non_empty_file_exist(control.c_str())) {
        _remove_directory(dir.c_str());
        return nullptr;
    }
    return strdup(control.c_str());
}

int _download_app(const char *url, const char *dest, char **failreason)
{
    // A URL that wget would read as an option is no address.
    if (url == nullptr || dest == nullptr || url[0] == '-')
        return fail_with(failreason, "wget failed");

    std::string probe;
    const char *spider[] = {"wget", "--spider", url, nullptr};
    run_pumped(spider, kMergeStderr, -1, &probe, 1048576, fetch_time_limit_ms);
    int64_t size = probe_size(probe);
    if (size < 0 || size > OSTREL_DOWNLOAD_LIMIT)
        return fail_size(failreason);

    // wget writes the body to the daemon, which counts it: the limit holds for what arrives,
    // whatever the server announced. A file left in place (or planted) is never written through.
    unlink(dest);
    fd_holder out(open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0)
        return fail_with(failreason, "wget failed");
    std::string err_path = ostrel::root_path(OSTREL_WGET_STDERR);
    fd_holder err(
        open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    fd_holder null(err.fd < 0 ? open_null() : -1);
    const char *get[] = {"wget", url, "-O", "-", nullptr};
    pump_result r = run_pumped(get, err.fd >= 0 ? err.fd : null.fd, out.fd, nullptr,
                               OSTREL_DOWNLOAD_LIMIT, fetch_time_limit_ms);
    if (r != PUMP_DONE) {
        unlink(dest);
        unlink(err_path.c_str());
        return r == PUMP_OVER_LIMIT ? fail_size(failreason) : fail_with(failreason, "wget failed");
    }
    bool failed = has_wget_error(err_path);
    unlink(err_path.c_str());
    return failed ? fail_with(failreason, "wget failed") : 0;
}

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
    uint64_t kb = frag >= 1024 ? avail * (frag / 1024) : avail / (1024 / frag);
    return kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb);
}
