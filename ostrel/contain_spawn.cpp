// Starting a contained app. The daemon prepares everything the child needs (paths, ids,
// limits, control groups); the child, between fork and exec, builds the app's view of the
// gateway, joins its groups, sets its limits and gives up its privileges:
//   - a mount namespace of its own in which every mount is read-only and set-user-ID bits
//     count for nothing;
//   - the daemon's own files, the package tool's state, the other apps and the data model
//     hidden under empty file systems; the app's own directory read-only, its data directory
//     writable; a small private /tmp; a /dev with null, zero, random, urandom and tty only;
//   - no supplementary groups, the app's own user and group, no capability in any set, the
//     bounding set included, and no way to gain any (no_new_privs).
// The daemon returns as soon as the child exists; a child whose set-up fails logs the step
// and ends, and the daemon sees an app that ended at once.
#include "contain.h"
#include "log.h"
#include "ostrel.h"
#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif
#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#endif

namespace
{

struct mount_attr_arg {
    uint64_t attr_set;
    uint64_t attr_clr;
    uint64_t propagation;
    uint64_t userns_fd;
};
const uint64_t k_attr_rdonly = 0x1;
const uint64_t k_attr_nosuid = 0x2;

const char *const k_dev_nodes[] = {"null", "zero", "random", "urandom", "tty"};
const size_t k_dev_count = sizeof k_dev_nodes / sizeof k_dev_nodes[0];

// Everything the child uses, made by the daemon before the fork.
struct contain_plan {
    const char *path;
    const char *name;
    char *env;
    uint32_t debug;
    uint32_t id;
    contain_limits limits;
    bool tasks_counted;
    std::string app_dir, data_dir, apps_dir, tmp_dir, tmp_opts;
    std::vector<std::string> hidden_dirs, hidden_files;
};

const char *const k_steps[] = {
    "namespace", "read-only view", "/tmp",     "hiding",     "own directory",
    "/dev",      "limits",         "identity", "privileges", "exec"};
enum step {
    STEP_NS,
    STEP_RO,
    STEP_TMP,
    STEP_HIDE,
    STEP_OWN,
    STEP_DEV,
    STEP_LIMITS,
    STEP_ID,
    STEP_PRIV,
    STEP_EXEC
};

bool exists(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int rebind(const std::string &at, unsigned long flags)
{
    return mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr);
}

// Binds the object of `fd` on `at` with `flags`.
int bind_fd(int fd, const std::string &at, unsigned long flags)
{
    if (mount(fd_path(fd).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return -1;
    return rebind(at, flags);
}

// The mount point of a mountinfo line (its fifth field, octal escapes undone).
std::string mount_point(const std::string &line)
{
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field)
        at = line.find(' ', at + 1);
    if (at == std::string::npos)
        return "";
    size_t end = line.find(' ', at + 1);
    std::string raw = line.substr(at + 1, end - at - 1), out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size()) {
            out += static_cast<char>(std::strtol(raw.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += raw[i];
        }
    }
    return out;
}

unsigned long kept_flags(const std::string &line)
{
    unsigned long f = 0;
    if (line.find(",nodev") != std::string::npos || line.find(" nodev") != std::string::npos)
        f |= MS_NODEV;
    if (line.find(",noexec") != std::string::npos || line.find(" noexec") != std::string::npos)
        f |= MS_NOEXEC;
    return f;
}

// Every mount read-only and without set-user-ID: in one call where the kernel has it, else
// mount by mount as /proc/self/mountinfo lists them.
int make_read_only()
{
    mount_attr_arg attr = {k_attr_rdonly | k_attr_nosuid, 0, 0, 0};
    if (syscall(SYS_mount_setattr, -100 /* AT_FDCWD */, "/", AT_RECURSIVE, &attr, sizeof attr) == 0)
        return 0;
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    int root_rc = -1;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::string mp = mount_point(line);
        if (mp.empty())
            continue;
        // A mount that another one covers cannot be reached and may refuse; the root may not.
        int rc = rebind(mp, MS_RDONLY | MS_NOSUID | kept_flags(line));
        if (mp == "/")
            root_rc = rc;
    }
    return root_rc;
}

int mount_tmpfs(const std::string &at, unsigned long flags, const char *opts)
{
    return mount("tmpfs", at.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, opts);
}

// The hidden trees become empty read-only file systems; the apps' tree keeps one entry, the
// app's own directory, read-only, with its data directory writable in it.
int build_view(const contain_plan &p, int app_fd, int data_fd, int null_fd)
{
    for (const std::string &d : p.hidden_dirs) {
        if (d == p.apps_dir || !exists(d))
            continue;
        if (mount_tmpfs(d, MS_RDONLY | MS_NOEXEC, "size=4k,mode=755") != 0)
            return -1;
    }
    for (const std::string &f : p.hidden_files) {
        if (exists(f) && bind_fd(null_fd, f, MS_RDONLY | MS_NOSUID) != 0)
            return -1;
    }
    if (mount_tmpfs(p.apps_dir, MS_NOEXEC, "size=4k,mode=755") != 0 ||
        mkdir(p.app_dir.c_str(), 0755) != 0)
        return -1;
    if (bind_fd(app_fd, p.app_dir, MS_RDONLY | MS_NOSUID | MS_NODEV) != 0 ||
        bind_fd(data_fd, p.data_dir, MS_NOSUID | MS_NODEV) != 0)
        return -1;
    return rebind(p.apps_dir, MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

int build_dev(const int (&dev_fds)[k_dev_count])
{
    if (mount_tmpfs("/dev", MS_NOEXEC, "size=16k,mode=755") != 0)
        return -1;
    for (size_t i = 0; i < k_dev_count; ++i) {
        if (dev_fds[i] < 0)
            continue;
        std::string node = std::string("/dev/") + k_dev_nodes[i];
        int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return -1;
        close(fd);
        if (mount(fd_path(dev_fds[i]).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return -1;
    }
    if (symlink("/proc/self/fd", "/dev/fd") != 0 || symlink("/proc/self/fd/0", "/dev/stdin") != 0 ||
        symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
        symlink("/proc/self/fd/2", "/dev/stderr") != 0)
        return -1;
    return rebind("/dev", MS_RDONLY | MS_NOSUID | MS_NOEXEC);
}

int set_limits(const contain_limits &l, bool tasks_counted)
{
    if (l.nofile != 0) {
        struct rlimit r = {l.nofile, l.nofile};
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            return -1;
    }
    // Where no pids group counts the app's tasks, the count of its user does: the user is the
    // app's own.
    if (l.tasks != 0 && !tasks_counted) {
        struct rlimit r = {l.tasks, l.tasks};
        if (setrlimit(RLIMIT_NPROC, &r) != 0)
            return -1;
    }
    return 0;
}

int drop_privileges(uint32_t id)
{
    for (int cap = 0; cap <= 63; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL)
            break;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
        return -1;
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &hdr, data) != 0)
        return -1;
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// The child's last word: a record on the daemon's standard error (kept in `log_fd` while the
// app's streams go to /dev/null), then the end. A program that cannot be run is not logged,
// as for a trusted app; it ends at once all the same.
[[noreturn]] void child_fail(const contain_plan &p, int log_fd, int step)
{
    int err = errno;
    if (step != STEP_EXEC && log_fd >= 0 && dup2(log_fd, 2) == 2)
        OLOG_AS(3, "contain_spawn", "cannot contain %s: %s: %s\n", p.name, k_steps[step],
                strerror(err));
    _exit(127);
}

[[noreturn]] void run_child(const contain_plan &p)
{
    setpgid(0, 0);
    int report = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (p.debug == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2)
                close(null_fd);
        }
    }
    cgroup_join();
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail(p, report, STEP_NS);
    const int path_flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
    int app_fd = open(p.app_dir.c_str(), path_flags | O_DIRECTORY);
    int data_fd = open(p.data_dir.c_str(), path_flags | O_DIRECTORY);
    int dev_fds[k_dev_count];
    for (size_t i = 0; i < k_dev_count; ++i)
        dev_fds[i] = open((std::string("/dev/") + k_dev_nodes[i]).c_str(), O_PATH | O_CLOEXEC);
    if (app_fd < 0 || data_fd < 0 || dev_fds[0] < 0)
        child_fail(p, report, STEP_OWN);
    if (make_read_only() != 0)
        child_fail(p, report, STEP_RO);
    if (exists(p.tmp_dir) && mount_tmpfs(p.tmp_dir, 0, p.tmp_opts.c_str()) != 0)
        child_fail(p, report, STEP_TMP);
    if (build_view(p, app_fd, data_fd, dev_fds[0]) != 0)
        child_fail(p, report, STEP_HIDE);
    if (build_dev(dev_fds) != 0)
        child_fail(p, report, STEP_DEV);
    if (chdir(p.data_dir.c_str()) != 0)
        child_fail(p, report, STEP_OWN);
    if (set_limits(p.limits, p.tasks_counted) != 0)
        child_fail(p, report, STEP_LIMITS);
    if (drop_privileges(p.id) != 0)
        child_fail(p, report, STEP_PRIV);
    char *argv[2] = {const_cast<char *>(p.name), nullptr};
    char *envp[2] = {p.env, nullptr};
    execve(p.path, argv, envp);
    child_fail(p, report, STEP_EXEC);
}

// The app's data directory, made or taken over for its id. A link or a file in its place is
// refused: the daemon would give the app whatever it points to.
int own_data_dir(const std::string &dir, uint32_t id)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    int rc = fstat(fd, &st);
    if (rc == 0 && (st.st_uid != id || st.st_gid != id))
        rc = fchown(fd, id, id);
    if (rc == 0 && (st.st_mode & 07777) != 0700)
        rc = fchmod(fd, 0700);
    close(fd);
    return rc;
}

contain_limits limits_of(const char *name)
{
    contain_limits l = contain_default_limits();
    std::string caps, control;
    int fd = open(ostrel::root_path(OSTREL_LIMITS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n;
    if (fd >= 0) {
        while ((n = read(fd, buf, sizeof buf)) > 0)
            caps.append(buf, static_cast<size_t>(n));
        close(fd);
    }
    contain_parse_caps(caps, &l);
    char gw[64];
    if (app_control_path(gw, name)) {
        fd = open(ostrel::root_path(gw).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while ((n = read(fd, buf, sizeof buf)) > 0)
                control.append(buf, static_cast<size_t>(n));
            close(fd);
        }
    }
    contain_apply_request(control, &l);
    return l;
}

int make_plan(contain_plan *p, const char *name)
{
    p->id = contain_app_id(name);
    if (p->id == 0)
        return EAGAIN;
    p->apps_dir = ostrel::root_path(OSTREL_APPS_DIR);
    p->app_dir = p->apps_dir + "/" + name;
    p->data_dir = p->app_dir + "/data";
    p->tmp_dir = ostrel::root_path("/tmp");
    p->limits = limits_of(name);
    p->tmp_opts = "mode=1777,size=" + std::to_string(p->limits.tmp_bytes);
    for (const char *d : {OSTREL_APPS_DIR, OSTREL_BIN_DIR, OSTREL_STATE_DIR, OSTREL_SETTINGS_DIR,
                          OSTREL_DATA_MODEL_DIR})
        p->hidden_dirs.push_back(ostrel::root_path(d));
    p->hidden_files.push_back(ostrel::root_path(OSTREL_WGET_STDERR));
    if (own_data_dir(p->data_dir, p->id) != 0)
        return errno;
    struct stat st {
    };
    std::string acl = ostrel::root_path(OSTREL_ACL_DIR) + "/ostrel_" + name + ".json";
    if (stat(acl.c_str(), &st) != 0)
        contain_write_acl(name);
    mkdir(p->tmp_dir.c_str(), 01777);
    p->tasks_counted = cgroup_limits_tasks();
    return cgroup_prepare(name, p->limits) == 0 ? 0 : EIO;
}

} // namespace

int contain_spawn(pid_t *pid, const char *path, const char *name, char *env, uint32_t debug)
{
    contain_plan p{path, name, env, debug, 0, {}, false, {}, {}, {}, {}, {}, {}, {}};
    int err = make_plan(&p, name);
    if (err != 0) {
        OLOG(3, "cannot contain %s: %s\n", name, strerror(err));
        return err;
    }
    // The daemon does not wait for the child's set-up: a failed step ends the child at once,
    // and its end reaches the daemon as any app's end does.
    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0)
        run_child(p);
    *pid = child;
    return 0;
}
