// The daemon's contact with the package tool and its database files, and the file-system
// helpers that package handling shares.
// 32-bit builds: inode numbers, directory offsets and sizes of large file systems.
#define _FILE_OFFSET_BITS 64
#include "pkg_helpers.h"

#include "log.h"
#include "holders.h"
#include "paths.h"
#include "text.h"
#include "tool_run.h"
#include "run_limits.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// More than any listing of a gateway's packages.
const uint64_t kQueryOutputLimit = 4 * 1048576;

// A line of the status file compared with "Package: <name>", its line end aside.
bool is_header_of(const char *line, const char *name)
{
    if (!starts_with(line, "Package: "))
        return false;
    const char *rest = line + 9;
    size_t n = std::strlen(name);
    if (std::strncmp(rest, name, n) != 0)
        return false;
    return rest[n] == '\0' || std::strcmp(rest + n, "\n") == 0;
}

// Digits up to the first other character, saturating at the 32-bit maximum.
uint32_t parse_u32(const char *text)
{
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

// Builds a gateway path in a buffer of `size` bytes; false when it does not fit, so that a
// shortened path is never acted on.
bool format_path(char *buf, size_t size, const char *fmt, const char *a, const char *b)
{
    int n = std::snprintf(buf, size, fmt, a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool is_dot_entry(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Removes the content of the directory open on `fd` (which it takes over) and leaves the
// directory itself; never follows a symbolic link.
int remove_content(int fd)
{
    dir_holder holder(fdopendir(fd));
    if (!holder.valid()) {
        close(fd);
        return -1;
    }
    DIR *dir = holder.get();
    int rc = 0;
    while (struct dirent *ent = readdir(dir)) {
        if (is_dot_entry(ent->d_name))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dirfd(dir), ent->d_name, 0) != 0) {
                rc = -1;
                break;
            }
            continue;
        }
        int sub = openat(dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 || remove_content(sub) != 0 ||
            unlinkat(dirfd(dir), ent->d_name, AT_REMOVEDIR) != 0) {
            rc = -1;
            break;
        }
    }
    return rc;
}

// The argument vector of a package tool verb: the tool, the verb, the operand, then each
// space-separated word of `options` (kept in `words`, which must outlive the vector).
std::vector<const char *> opkg_verb_argv(const char *verb, const char *operand, const char *options,
                                         std::string *words)
{
    *words = options != nullptr ? options : "";
    std::vector<const char *> argv = {get_opkg_cmd(), verb, operand};
    std::string &w = *words;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == ' ')
            w[i] = '\0';
        else if (i == 0 || w[i - 1] == '\0')
            argv.push_back(&w[i]);
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

extern char **environ;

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

pid_t spawn_tool(const char *const argv[], const tool_io &io)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (io.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, io.in, 0);
    if (io.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, io.out, 1);
    if (io.err >= 0)
        posix_spawn_file_actions_adddup2(&actions, io.err, 2);
    // The daemon's signal mask and ignored SIGPIPE must not reach the tool.
    sigset_t none;
    sigset_t dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    // Its own process group: a run that is stopped takes the tool's children along.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int open_null()
{
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

bool is_plain_name(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '-')
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p == '/' || *p <= ' ' || *p == 0x7f)
            return false;
    }
    return true;
}

const char *get_opkg_cmd()
{
    // The returned text stays valid until the next call.
    static std::string found;
    for (const char *candidate : {OSTREL_OPKG_TOOL, OSTREL_OPKG_TOOL2}) {
        found = ostrel::root_path(candidate);
        if (access(found.c_str(), F_OK) == 0)
            return found.c_str();
    }
    return "opkg";
}

char *get_arch_from_opkg()
{
    std::string text;
    file_holder f(opkg_output("print-architecture", nullptr, &text));
    if (!f.valid())
        return nullptr;
    char line[32];
    char arch[16] = "";
    bool have = false;
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        if (std::strstr(line, "all 1") != nullptr || std::strstr(line, "noarch 1") != nullptr)
            continue;
        char word[16];
        if (std::sscanf(line, "%*[^ ] %15[^ ] %*[^ ]", word) == 1) {
            std::memcpy(arch, word, sizeof arch);
            have = true;
        }
    }
    return have ? strdup(arch) : nullptr;
}

int is_app_file_exist(const char *name)
{
    if (name == nullptr || !is_plain_name(name))
        return 0;
    char path[64];
    if (!app_exec_path(path, name))
        return 0;
    return _is_non_empty_file_exist(ostrel::root_path(path).c_str());
}

int is_app_installed(const char *name)
{
    if (is_app_file_exist(name) == 0)
        return 0;
    return opkg_knows(name) ? 1 : 0;
}

void _exec_opkg_cmd(const char *verb, const char *operand, const char *options)
{
    tool_run run;
    opkg_change_start(&run, verb, operand, options, false);
}

void opkg_query_start(tool_run *run, const char *verb, const char *operand, bool in_loop)
{
    const char *argv[] = {get_opkg_cmd(), verb, operand, nullptr};
    run->capture = true;
    run->limit = kQueryOutputLimit;
    run->time_ms = g_limits.opkg_query_time_ms;
    tool_run_start(run, argv, in_loop);
}

void opkg_change_start(tool_run *run, const char *verb, const char *operand, const char *options,
                       bool in_loop)
{
    // The words only need to last until the tool is started.
    std::string words;
    std::vector<const char *> argv = opkg_verb_argv(verb, operand, options, &words);
    run->time_ms = g_limits.opkg_change_time_ms;
    tool_run_start(run, argv.data(), in_loop);
}

bool opkg_info_says_known(const std::string &text)
{
    // The first line, as far as its first 31 characters go, holds something.
    return !text.empty() && text[0] != '\0';
}

bool opkg_knows(const char *name)
{
    tool_run run;
    opkg_query_start(&run, "info", name, false);
    return opkg_info_says_known(run.text);
}

FILE *opkg_output(const char *verb, const char *operand, std::string *text)
{
    tool_run run;
    opkg_query_start(&run, verb, operand, false);
    if (run.outcome == TOOL_FAILED)
        return nullptr;
    *text = run.text;
    if (text->empty())
        return std::fopen("/dev/null", "re");
    return fmemopen(&(*text)[0], text->size(), "r");
}

void _get_simple_value(const char *path, const char *key, char **value)
{
    if (path == nullptr || key == nullptr)
        return;
    *value = nullptr;
    file_holder f(std::fopen(path, "re"));
    if (f.get() == nullptr)
        return;
    size_t klen = std::strlen(key);
    char line[256];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        if (std::strncmp(line, key, klen) != 0)
            continue;
        // Skips the key and the one character after it (the colon), if there is one.
        const char *rest = line + klen;
        if (*rest != '\0')
            ++rest;
        *value = _trim_whitespace(rest);
        return;
    }
}

char *_trim_whitespace(const char *text)
{
    if (text == nullptr)
        return nullptr;
    const char *blanks = " \t\n\v\f\r";
    while (*text != '\0' && std::strchr(blanks, *text) != nullptr)
        ++text;
    size_t n = std::strlen(text);
    while (n > 0 && std::strchr(blanks, text[n - 1]) != nullptr)
        --n;
    return strndup(text, n);
}

uint32_t get_install_time(const char *name)
{
    if (name == nullptr)
        return 0;
    file_holder f(std::fopen(ostrel::root_path(OSTREL_STATUS_FILE).c_str(), "re"));
    if (f.get() == nullptr)
        return 0;
    char line[128];
    bool in_stanza = false;
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        if (!in_stanza) {
            in_stanza = is_header_of(line, name);
            continue;
        }
        if (starts_with(line, "Package: "))
            return 0;
        if (!starts_with(line, "Installed-Time"))
            continue;
        if (std::strlen(line) < 15)
            return 0;
        char *value = _trim_whitespace(line + 15);
        uint32_t t = value != nullptr ? parse_u32(value) : 0;
        std::free(value);
        return t;
    }
    return 0;
}

void remove_app_from_status(const char *name)
{
    if (name == nullptr)
        return;
    std::string status = ostrel::root_path(OSTREL_STATUS_FILE);
    std::string scratch = ostrel::root_path(OSTREL_STATUS_SCRATCH);
    file_holder in(std::fopen(status.c_str(), "re"));
    if (in.get() == nullptr)
        return;
    std::string kept;
    char line[128];
    bool skipping = false;
    while (std::fgets(line, sizeof line, in.get()) != nullptr) {
        if (starts_with(line, "Package: "))
            skipping = is_header_of(line, name);
        if (!skipping)
            kept += line;
    }
    // A copy that could not be read in full must never replace the status file.
    if (std::ferror(in.get()))
        return;
    struct stat st;
    mode_t mode = fstat(fileno(in.get()), &st) == 0 ? (st.st_mode & 07777) : 0644;
    write_file_durably(status, scratch, kept, mode);
}

int write_file_durably(const std::string &path, const std::string &temp, const std::string &text,
                       mode_t mode)
{
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    // The rename itself lives in the directory.
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    int rc = fsync(dfd);
    close(dfd);
    return rc == 0 ? 0 : -1;
}

int remove_app_files(const char *name)
{
    if (name == nullptr)
        return 0;
    if (!is_plain_name(name))
        return -1;
    char path[64];
    int rc = -1;
    if (format_path(path, sizeof path, "%s/%s", OSTREL_APPS_DIR, name))
        rc = _remove_directory(ostrel::root_path(path).c_str());
    if (app_control_path(path, name))
        rc = unlink(ostrel::root_path(path).c_str()) == 0 ? 0 : -1;
    if (format_path(path, sizeof path, "%s/%s.list", OSTREL_INFO_DIR, name))
        rc = unlink(ostrel::root_path(path).c_str()) == 0 ? 0 : -1;
    return rc;
}

int _remove_directory(const char *path)
{
    if (path == nullptr)
        return -1;
    // O_NOFOLLOW: a link in place of the directory is not a way into another tree.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (remove_content(fd) != 0)
        return -1;
    return rmdir(path) == 0 ? 0 : -1;
}

int _is_non_empty_file_exist(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return 0;
    struct stat st;
    return stat(path, &st) == 0 && st.st_size > 0 ? 1 : 0;
}
