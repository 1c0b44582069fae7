// Control groups of contained apps: one group per app, under "ostrel/" of each hierarchy.
// A kernel with the unified hierarchy mounted at /sys/fs/cgroup gets one group with the
// memory, pids and cpu controllers and cgroup.kill; an older one gets a group in each of the
// memory, pids, cpu and freezer hierarchies, and its processes are frozen before they are
// killed, so that none can fork while the others die.
#include "contain.h"
#include "holders.h"
#include "log.h"
#include "pkg_helpers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#ifndef CGROUP_SUPER_MAGIC
#define CGROUP_SUPER_MAGIC 0x27e0eb
#endif
#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace
{

const char k_root[] = "/sys/fs/cgroup";
const char k_base[] = "ostrel";

enum cg_ctrl { CG_MEMORY, CG_PIDS, CG_CPU, CG_FREEZER, CG_COUNT };
const char *const k_ctrl_names[CG_COUNT] = {"memory", "pids", "cpu", "freezer"};

struct cg_state {
    bool probed = false;
    bool v2 = false;
    // v1: the hierarchy of each controller ("" when missing); v2: the one root, for those the
    // root offers.
    std::string hier[CG_COUNT];
};
cg_state g_cg;

// The groups the next child joins, one path a line of cgroup.procs; filled by cgroup_prepare.
const size_t k_join_max = CG_COUNT;
char g_join[k_join_max][256];
size_t g_join_count = 0;

bool is_fs(const std::string &path, long magic)
{
    struct statfs fs {
    };
    return statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

bool read_text(const std::string &path, std::string *text)
{
    holder<fd_traits> fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    text->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        text->append(buf, static_cast<size_t>(n));
    return n == 0;
}

bool write_text(const std::string &path, const std::string &text)
{
    holder<fd_traits> fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.valid() &&
           write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool has_word(const std::string &list, const char *word)
{
    size_t len = std::strlen(word);
    for (size_t at = list.find(word); at != std::string::npos; at = list.find(word, at + 1)) {
        bool starts = at == 0 || list[at - 1] == ' ';
        bool ends = at + len == list.size() || list[at + len] == ' ' || list[at + len] == '\n';
        if (starts && ends)
            return true;
    }
    return false;
}

void probe_v2()
{
    g_cg.v2 = true;
    std::string offered;
    read_text(std::string(k_root) + "/cgroup.controllers", &offered);
    std::string base = std::string(k_root) + "/" + k_base;
    mkdir(base.c_str(), 0755);
    for (int c = 0; c < CG_FREEZER; ++c) {
        if (!has_word(offered, k_ctrl_names[c]))
            continue;
        std::string enable = std::string("+") + k_ctrl_names[c];
        if (write_text(std::string(k_root) + "/cgroup.subtree_control", enable) &&
            write_text(base + "/cgroup.subtree_control", enable))
            g_cg.hier[c] = k_root;
    }
    g_cg.hier[CG_FREEZER] = k_root; // cgroup.kill or cgroup.freeze: part of every v2 group
}

void probe_v1()
{
    for (int c = 0; c < CG_COUNT; ++c) {
        std::string h = std::string(k_root) + "/" + k_ctrl_names[c];
        if (!is_fs(h, CGROUP_SUPER_MAGIC))
            continue;
        mkdir((h + "/" + k_base).c_str(), 0755);
        g_cg.hier[c] = h;
    }
}

std::string group_of(int c, const char *name)
{
    return g_cg.hier[c] + "/" + k_base + "/" + name;
}

// The distinct group directories of the app: one on v2, one per controller on v1.
std::vector<std::string> groups_of(const char *name)
{
    std::vector<std::string> out;
    for (int c = 0; c < CG_COUNT; ++c) {
        if (g_cg.hier[c].empty())
            continue;
        std::string g = group_of(c, name);
        bool seen = false;
        for (const std::string &o : out)
            seen = seen || o == g;
        if (!seen)
            out.push_back(g);
    }
    return out;
}

void set_limit(int c, const char *name, const char *file, unsigned long long value)
{
    if (g_cg.hier[c].empty())
        return;
    std::string text = value == 0 ? std::string(g_cg.v2 ? "max" : "-1") : std::to_string(value);
    if (!write_text(group_of(c, name) + "/" + file, text))
        OLOG(4, "%s: cannot set %s to %s: %s\n", name, file, text.c_str(), strerror(errno));
}

std::vector<pid_t> procs_of(const std::string &group)
{
    std::vector<pid_t> pids;
    std::string text;
    if (!read_text(group + "/cgroup.procs", &text))
        return pids;
    const char *p = text.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (v > 0)
            pids.push_back(static_cast<pid_t>(v));
        p = end;
        while (*p == '\n')
            ++p;
    }
    return pids;
}

void pause_ms(long ms)
{
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Kills what the group holds, round after round, until it is empty: for a group that cannot be
// frozen, each round catches what forked during the previous one.
void kill_rounds(const std::string &group)
{
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> pids = procs_of(group);
        if (pids.empty())
            return;
        for (pid_t p : pids)
            kill(p, SIGKILL);
        pause_ms(1);
    }
}

bool wait_state(const std::string &file, const char *want)
{
    std::string state;
    for (int i = 0; i < 200; ++i) {
        if (read_text(file, &state) && state.find(want) != std::string::npos)
            return true;
        pause_ms(1);
    }
    return false;
}

// v1: freeze, kill every member while none can run, thaw so that the signals are taken.
void freeze_and_kill(const std::string &group)
{
    std::string state = group + "/freezer.state";
    bool frozen = write_text(state, "FROZEN") && wait_state(state, "FROZEN");
    for (pid_t p : procs_of(group))
        kill(p, SIGKILL);
    write_text(state, "THAWED");
    if (!frozen)
        kill_rounds(group);
}

void kill_v2(const std::string &group)
{
    if (write_text(group + "/cgroup.kill", "1"))
        return;
    // Kernels before cgroup.kill: freeze, kill, thaw.
    bool frozen = write_text(group + "/cgroup.freeze", "1") &&
                  wait_state(group + "/cgroup.events", "frozen 1");
    for (pid_t p : procs_of(group))
        kill(p, SIGKILL);
    if (frozen)
        write_text(group + "/cgroup.freeze", "0");
    kill_rounds(group);
}

bool dir_exists(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void cgroup_probe()
{
    if (g_cg.probed)
        return;
    g_cg.probed = true;
    if (is_fs(k_root, CGROUP2_SUPER_MAGIC))
        probe_v2();
    else
        probe_v1();
    for (int c = 0; c < CG_COUNT; ++c) {
        if (g_cg.hier[c].empty())
            OLOG(4, "no %s control group: apps run without that limit\n", k_ctrl_names[c]);
    }
}

bool cgroup_limits_tasks()
{
    cgroup_probe();
    return !g_cg.hier[CG_PIDS].empty();
}

int cgroup_prepare(const char *name, const contain_limits &limits)
{
    cgroup_probe();
    g_join_count = 0;
    for (const std::string &g : groups_of(name)) {
        if (mkdir(g.c_str(), 0755) < 0 && errno != EEXIST) {
            OLOG(3, "%s: cannot make %s: %s\n", name, g.c_str(), strerror(errno));
            return -1;
        }
        int n = std::snprintf(g_join[g_join_count], sizeof g_join[0], "%s/cgroup.procs", g.c_str());
        if (n > 0 && static_cast<size_t>(n) < sizeof g_join[0])
            ++g_join_count;
    }
    if (g_cg.v2) {
        set_limit(CG_MEMORY, name, "memory.max", limits.memory_bytes);
        if (!g_cg.hier[CG_MEMORY].empty())
            write_text(group_of(CG_MEMORY, name) + "/memory.swap.max", "0");
        set_limit(CG_PIDS, name, "pids.max", limits.tasks);
        set_limit(CG_CPU, name, "cpu.weight", limits.cpu_weight);
    } else {
        set_limit(CG_MEMORY, name, "memory.limit_in_bytes", limits.memory_bytes);
        set_limit(CG_PIDS, name, "pids.max", limits.tasks);
        // v1 shares: 1024 is the ordinary share, as weight 100 is on v2.
        set_limit(CG_CPU, name, "cpu.shares", limits.cpu_weight * 1024ull / 100);
        if (!g_cg.hier[CG_FREEZER].empty())
            write_text(group_of(CG_FREEZER, name) + "/freezer.state", "THAWED");
    }
    return 0;
}

void cgroup_join()
{
    char pid[16];
    int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    for (size_t i = 0; i < g_join_count; ++i) {
        int fd = open(g_join[i], O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t ignored = write(fd, pid, static_cast<size_t>(n));
        (void)ignored;
        close(fd);
    }
}

bool cgroup_kill(const char *name)
{
    cgroup_probe();
    if (g_cg.v2) {
        std::string g = group_of(CG_FREEZER, name);
        if (!dir_exists(g))
            return false;
        kill_v2(g);
        return true;
    }
    if (!g_cg.hier[CG_FREEZER].empty() && dir_exists(group_of(CG_FREEZER, name))) {
        freeze_and_kill(group_of(CG_FREEZER, name));
        return true;
    }
    // No freezer: any other group of the app holds the same processes.
    for (const std::string &g : groups_of(name)) {
        if (dir_exists(g)) {
            kill_rounds(g);
            return true;
        }
    }
    return false;
}

void cgroup_remove(const char *name)
{
    cgroup_kill(name);
    for (const std::string &g : groups_of(name)) {
        // The killed processes leave their groups as the kernel reaps them.
        for (int i = 0; i < 200 && rmdir(g.c_str()) < 0 && errno == EBUSY; ++i)
            pause_ms(1);
    }
}
