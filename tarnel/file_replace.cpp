/*
 * Writes text to a temporary sibling, syncs it and renames it over the target, either directly or
 * through a generated shell command. Both routes build the sibling's name from the same path
 * helpers plus the writer's pid, and the clean-up parses that pid back out. A change to the naming
 * must therefore reach all three.
 */
#include "file_replace.h"
#include "holders.h"

#include "paths.h"
#include "shell_quote.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

std::string dir_of(const std::string &path)
{
    // No slash gives ".", "/a" gives "/", and "/x/a" gives "/x".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string temp_prefix(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return "." + name + ".tmp.";
}

int write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text, so the loop advances by what was accepted; an
        // interrupted call is retried.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int fsync_dir(const std::string &dir)
{
    tarnel::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return -1;
    return fsync(fd.get());
}

// The pid of a temporary file named `prefix` + digits, or 0.
long temp_owner(const char *name, const std::string &prefix)
{
    if (!tarnel_starts_with(name, prefix.c_str()))
        return 0;
    const char *digits = name + prefix.size();
    char *end = nullptr;
    long pid = strtol(digits, &end, 10);
    // strtol accepts leading blanks and a sign, so the first character must be a digit: "12" gives
    // 12, while "+12", "12x" and "0" give 0.
    return digits[0] >= '0' && digits[0] <= '9' && *end == '\0' && pid > 0 ? pid : 0;
}

void remove_stale_next_to(const std::string &path)
{
    const std::string dir = dir_of(path), prefix = temp_prefix(path);
    tarnel::unique_dir d(opendir(dir.c_str()));
    if (!d)
        return;
    while (struct dirent *e = readdir(d.get())) {
        long pid = temp_owner(e->d_name, prefix);
        // Signal 0 only probes. A live process of another user fails with EPERM, not ESRCH, so its
        // file stays.
        if (pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink((dir + "/" + e->d_name).c_str());
    }
}

} // namespace

int tarnel_replace_file(const std::string &path, const std::string &text)
{
    const std::string dir = dir_of(path);
    const std::string tmp = dir + "/" + temp_prefix(path) + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, text) == 0 && fsync(fd) == 0;
    // close stands first so that the descriptor is closed even after a failed write; its own
    // failure also prevents the rename.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    fsync_dir(dir);
    return 0;
}

std::string tarnel_replace_file_command(const std::string &path, const std::string &line)
{
    // $$ is the shell's own pid: the start-up clean-up tells a dead writer's file by it. A
    // sync of single files is not known to every sync; the whole-system one stands in.
    const std::string q = tarnel::shell_quote(path.c_str());
    const std::string tmp = tarnel::shell_quote((dir_of(path) + "/" + temp_prefix(path)).c_str());
    // $$ follows the quoted word unquoted, so the shell expands it.
    return "t=" + tmp + "$$; if printf '%s\\n' " + tarnel::shell_quote(line.c_str()) +
           " >\"$t\" && { sync \"$t\" 2>/dev/null || sync; } && mv -f \"$t\" " + q +
           "; then sync " + tarnel::shell_quote(dir_of(path).c_str()) +
           " 2>/dev/null || sync; else rm -f \"$t\"; exit 1; fi";
}

void tarnel_remove_stale_temps()
{
    for (const char *p : {TARNEL_STATE_FILE, TARNEL_MARKER_FILE, TARNEL_CRON_FILE,
                          TARNEL_DL_CA_FILE, TARNEL_UPGRADE_RECORD})
        remove_stale_next_to(tarnel::root_path(p));
}
