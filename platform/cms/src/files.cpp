// Paths under the root directory and the file primitives of the host platform.
#include "cms_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace cms
{

// The root is put in front by plain concatenation, so `path` must bring its own leading slash:
// with GATEWAY_ROOT=/tmp/gw, "/data/mdm.conf" becomes "/tmp/gw/data/mdm.conf".
std::string root_path(const char *path)
{
    const char *root = std::getenv("GATEWAY_ROOT");
    if (root == nullptr || root[0] == '\0' || std::strcmp(root, "/") == 0)
        return path;
    return std::string(root) + path;
}

int make_parent_dirs(const std::string &path)
{
    // Starting at index 1 skips a leading '/', which would give an empty name. "/a/b/c" creates
    // "/a", then "/a/b"; the last component is left to the caller.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

// A rename changes the directory, not the file, so it is sure to survive a power cut only once the
// directory itself is synced.
static int fsync_dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0)
        return -1;
    return fsync(d.fd);
}

int write_file_atomic(const std::string &path, const std::string &data, mode_t mode)
{
    return write_file_atomic(path, data.data(), data.size(), mode);
}

int write_file_atomic(const std::string &path, const char *data, size_t len, mode_t mode)
{
    if (make_parent_dirs(path) != 0)
        return -1;
    // The pid keeps writers in different processes apart, and stale_temp later reads it back to
    // see whether the writer still runs.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (f.fd < 0)
        return -1;
    // The data must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file.
    if (write_all(f.fd, data, len) != 0 || fsync(f.fd) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // release() empties the holder, so its destructor does not close the same descriptor number
    // again.
    close(f.release());
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // A failure here returns -1 although the new content already stands under `path`.
    return fsync_dir_of(path);
}

static bool stale_temp(const char *name, const std::string &prefix)
{
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char *digits = name + prefix.size();
    char *end = nullptr;
    long pid = std::strtol(digits, &end, 10);
    // strtol would also take blanks, a sign or an empty suffix, hence the test of the first digit.
    // "mdm.conf.tmp.123" passes with 123, "mdm.conf.tmp.12x" does not.
    if (digits[0] < '0' || digits[0] > '9' || *end != '\0' || pid <= 0)
        return false;
    // Signal 0 only probes. ESRCH means that no such process exists; EPERM means that it runs
    // under another user, so its file stays.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

int remove_stale_temps(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        if (stale_temp(e->d_name, prefix) && unlink((dir + "/" + e->d_name).c_str()) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

int remove_platform_stale_temps()
{
    return remove_stale_temps(root_path(CMS_MDM_FILE)) +
           remove_stale_temps(root_path(CMS_FLASH_FILE));
}

int append_line(const std::string &path, const std::string &line)
{
    if (make_parent_dirs(path) != 0)
        return -1;
    Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (f.fd < 0)
        return -1;
    std::string l = line + "\n";
    return write_all(f.fd, l.data(), l.size());
}

int read_file(const std::string &path, std::string &out)
{
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return -1;
    // A failed open leaves `out` untouched, while a later read error leaves the part read so far.
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

int write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int read_all(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // With a 40-byte header, end of stream after 0 bytes gives 1, after 10 bytes -1.
        if (n == 0)
            return got == 0 ? 1 : -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// On success the caller owns `*msg` and frees it with cmsMem_free; otherwise `*msg` is not set.
int read_message(int fd, CmsMsgHeader **msg)
{
    CmsMsgHeader head;
    int rc = read_all(fd, &head, sizeof head);
    if (rc != 0)
        return rc;
    // Checked before the allocation, so a peer's announced length cannot ask for more than the
    // limit.
    if (head.dataLength > CMS_MSG_MAX_DATA)
        return -1;
    auto *m = static_cast<CmsMsgHeader *>(cmsMem_alloc(sizeof head + head.dataLength, 0));
    if (m == nullptr)
        return -1;
    *m = head;
    // Even a clean end of stream (1) is an error here, because the header already promised data.
    if (head.dataLength > 0 && read_all(fd, m + 1, head.dataLength) != 0) {
        cmsMem_free(m);
        return -1;
    }
    *msg = m;
    return 0;
}

int write_message(int fd, const CmsMsgHeader *msg)
{
    if (msg->dataLength > CMS_MSG_MAX_DATA)
        return -1;
    // send with MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    const char *p = reinterpret_cast<const char *>(msg);
    // The data must lie directly behind the header in memory, as both go out as one run of bytes.
    size_t len = sizeof *msg + msg->dataLength;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace cms
