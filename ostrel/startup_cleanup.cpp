// Start-up clean-up: files that a cut-short earlier run left behind, and stale copies of the
// registered apps, found by the file they run rather than by name.
// 32-bit builds: inode numbers and directory offsets of large file systems.
#define _FILE_OFFSET_BITS 64
#include "holders.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_helpers.h"
#include "startup_cleanup.h"
#include "proc_ident.h"
#include "text.h"

#include <csignal>
#include <set>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Removes the files of `dir` whose names end with `suffix`. Links are never followed.
void remove_files_ending(const std::string &dir, const char *suffix)
{
    // A directory that cannot be opened, such as a missing one, counts as having nothing to
    // remove.
    dir_holder d(opendir(dir.c_str()));
    if (!d.valid())
        return;
    while (struct dirent *ent = readdir(d.get())) {
        struct stat st;
        // A link is looked at itself and is no directory, so the link goes and its target stays.
        // Directories with the suffix are kept.
        if (ends_with(ent->d_name, suffix) &&
            fstatat(dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode))
            unlinkat(dirfd(d.get()), ent->d_name, 0);
    }
}

// Removes the directories of `dir` named like mkdtemp("<prefix>XXXXXX") names them.
void remove_temp_dirs(const std::string &dir, const char *prefix)
{
    dir_holder d(opendir(dir.c_str()));
    if (!d.valid())
        return;
    // mkdtemp replaces the six X's one for one: with "app-" the length must be 10, so "app-a1B2c3"
    // matches and "app-data" does not.
    size_t want = std::strlen(prefix) + 6;
    while (struct dirent *ent = readdir(d.get())) {
        if (!starts_with(ent->d_name, prefix) || std::strlen(ent->d_name) != want)
            continue;
        std::string path = dir + "/" + ent->d_name;
        struct stat st;
        // lstat keeps a link to a directory from passing as one, so nothing is removed through it.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            _remove_directory(path.c_str());
    }
}

// The target of a link, or empty when it cannot be read.
std::string read_link(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    std::string target(buf, static_cast<size_t>(n));
    // A file replaced since the process started it (an app updated in the meantime).
    const char deleted[] = " (deleted)";
    // Without the cut, "/x/run (deleted)" would not match the registered "/x/run".
    if (ends_with(target.c_str(), deleted))
        target.resize(target.size() - (sizeof deleted - 1));
    return target;
}

// The second argument of the process's command line, or empty.
std::string second_argument(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    fd_holder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::string();
    char buf[4096];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0)
        return std::string();
    std::string cmdline(buf, static_cast<size_t>(n));
    size_t first = cmdline.find('\0');
    if (first == std::string::npos || first + 1 >= cmdline.size())
        return std::string();
    // The arguments are separated by NULs, so the copy stops at the end of the second:
    // "sh\0/x/run\0" has its first NUL at 2 and yields "/x/run".
    return std::string(cmdline.c_str() + first + 1);
}

// The process id that a /proc entry stands for, or 0 for entries such as "meminfo", which the
// callers skip.
pid_t pid_of_entry(const char *name)
{
    if (!is_decimal(name))
        return 0;
    long v = std::strtol(name, nullptr, 10);
    return v > 0 ? static_cast<pid_t>(v) : 0;
}

// A file as exec was given it and as the kernel names it (links resolved).
void add_file(std::set<std::string> *files, const std::string &path)
{
    files->insert(path);
    // Null when the path does not resolve, for instance because the file is gone; then just the
    // given form is kept.
    char *real = realpath(path.c_str(), nullptr);
    if (real != nullptr)
        files->insert(real);
    std::free(real);
}

// For a script, exe names the interpreter, so the script's own path is looked for in the second
// argument.
bool runs_one_of(pid_t pid, const std::set<std::string> &files)
{
    std::string proc = "/proc/" + std::to_string(pid);
    if (files.count(read_link(proc + "/exe")) != 0)
        return true;
    std::string arg = second_argument(pid);
    return !arg.empty() && files.count(arg) != 0;
}

const int kGroupGoneWaitMs = 5000;
const int kPollMs = 10;

// Takes what a single read brings, at most 1024 bytes. On failure or an empty file *text stays as
// it was.
bool read_small(const std::string &path, std::string *text)
{
    fd_holder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0)
        return false;
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

// The state, group and start time of /proc/<pid>/stat (fields 3, 5 and 22; the command name,
// field 2, may hold blanks and parentheses). False when the process is gone.
bool proc_stat(pid_t pid, char *state, long *pgrp, unsigned long long *start)
{
    std::string text;
    if (!read_small("/proc/" + std::to_string(pid) + "/stat", &text))
        return false;
    // The last parenthesis ends the name: for "(a) b) S 1" the search from the front would stop
    // inside it.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return false;
    // The first word after the name is field 3, so field n is f[n - 3]: the group is f[2], the
    // start time f[19].
    std::istringstream in(text.substr(paren + 1));
    std::string f[20];
    for (std::string &s : f)
        in >> s;
    if (!in)
        return false;
    *state = f[0][0];
    *pgrp = std::strtol(f[2].c_str(), nullptr, 10);
    *start = std::strtoull(f[19].c_str(), nullptr, 10);
    return true;
}

} // namespace

// "-" stands in for an unreadable id, so that a group record still has three words to parse.
std::string boot_id()
{
    std::string id;
    read_small("/proc/sys/kernel/random/boot_id", &id);
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id.empty() ? "-" : id;
}

bool process_start_time(pid_t pid, unsigned long long *start)
{
    char state;
    long pgrp;
    return proc_stat(pid, &state, &pgrp, start);
}

// Zombies and dead processes do not count, as they run nothing more. Reads the whole of /proc on
// each call.
bool group_alive(pid_t pgid)
{
    dir_holder d(opendir("/proc"));
    if (!d.valid())
        return false;
    while (struct dirent *ent = readdir(d.get())) {
        pid_t pid = pid_of_entry(ent->d_name);
        char state;
        long pgrp;
        unsigned long long start;
        // A process may end between the listing and this read; proc_stat then fails and the entry
        // is passed over.
        if (pid > 0 && proc_stat(pid, &state, &pgrp, &start) && pgrp == pgid && state != 'Z' &&
            state != 'X')
            return true;
    }
    return false;
}

// Process id, start time and boot id, separated by blanks, as group_of_record reads them back. The
// start time counts from boot, so it identifies a process only together with the boot id.
std::string group_record(pid_t pid)
{
    unsigned long long start = 0;
    process_start_time(pid, &start);
    return std::to_string(pid) + " " + std::to_string(start) + " " + boot_id();
}

// The group to signal, or 0 when the record is malformed, from another boot, or its id now belongs
// to another process.
pid_t group_of_record(const std::string &record)
{
    std::istringstream in(record);
    long pid = 0;
    unsigned long long start = 0;
    std::string boot;
    in >> pid >> start >> boot;
    // Ids up to 1 must not reach kill() negated: -1 addresses every process that may be signalled,
    // and 0 the caller's own group.
    if (!in || pid <= 1 || pid == getpid() || boot != boot_id())
        return 0;
    unsigned long long now = 0;
    // A leader that is gone does not void the record, since its id is not reused while the group
    // has members. With 4000 recorded as the start, a process of that id started at 9000 is a
    // stranger.
    if (process_start_time(static_cast<pid_t>(pid), &now) && now != start)
        return 0;
    return static_cast<pid_t>(pid);
}

// False when nothing was signalled. True means that the signal was sent, even if the wait ran out.
bool end_recorded_group(const std::string &record)
{
    pid_t pgid = group_of_record(record);
    if (pgid <= 0 || kill(-pgid, SIGKILL) != 0)
        return false;
    wait_group_gone(pgid);
    return true;
}

void wait_group_gone(pid_t pgid)
{
    // At most 500 rounds of 10 ms; the time spent reading /proc is not counted. Returns without a
    // result, even if members remain.
    for (int waited = 0; waited < kGroupGoneWaitMs && group_alive(pgid); waited += kPollMs)
        poll(nullptr, 0, kPollMs);
}

void remove_leftovers()
{
    std::string tmp = ostrel::root_path("/tmp");
    // A file that is not there is the normal case, so the results of these calls are ignored.
    unlink(ostrel::root_path(OSTREL_DOWNLOAD_FILE).c_str());
    unlink(ostrel::root_path(OSTREL_WGET_STDERR).c_str());
    unlink(ostrel::root_path(OSTREL_STATUS_SCRATCH).c_str());
    remove_temp_dirs(tmp, "app-");  // the extraction's, OSTREL_EXTRACT_TEMPLATE
    remove_temp_dirs(tmp, "opkg-"); // the package tool's work directories
    remove_files_ending(ostrel::root_path(OSTREL_INFO_DIR), OSTREL_TEMP_SUFFIX);
    remove_files_ending(ostrel::root_path(OSTREL_BIN_DIR), OSTREL_TEMP_SUFFIX);
}

int kill_processes_running(const std::vector<std::string> &paths)
{
    std::set<std::string> files;
    for (const std::string &p : paths)
        add_file(&files, p);
    dir_holder d(opendir("/proc"));
    if (!d.valid() || files.empty())
        return 0;
    pid_t self = getpid();
    int killed = 0;
    while (struct dirent *ent = readdir(d.get())) {
        pid_t pid = pid_of_entry(ent->d_name);
        if (pid <= 0 || pid == self || !runs_one_of(pid, files))
            continue;
        // Counts signals sent and does not wait for the processes to end; one that is already gone
        // is not counted.
        if (kill(pid, SIGKILL) == 0)
            ++killed;
    }
    return killed;
}
