/*
 * Starts, checks and stops the processes the bus tests talk to, with their socket and log in one
 * fresh temporary directory. harness_start fills in the paths and leaves the rest to
 * harness_start_broker, which can be called again after a kill because it needs only those paths.
 * Children are started through spawn(); the broker's pid is kept in the struct, an object's is
 * handed to the caller. Readiness is found by connecting to the broker and by reading the word an
 * object prints.
 */
#include "bus_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

extern char **environ;

namespace
{

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool connectable(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) == 0;
    close(fd);
    return ok;
}

// posix_spawn rather than fork: a forked child of a program under qemu-arm may crash.
pid_t spawn(const char *const argv[], int out_fd, int err_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A negative descriptor means the child keeps the parent's stream. dup2 clears close-on-exec
    // on the copy, so only the copy stays open in the child.
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

} // namespace

bool harness_start_broker(struct bus_harness *h)
{
    int log = open(h->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // GW_UBUSD: another broker to run the same tests against (the real one, for instance).
    const char *bin = getenv("GW_UBUSD");
    const char *argv[] = {bin && *bin ? bin : UBUSD_BIN, "-s", h->sock.c_str(), nullptr};
    h->broker = spawn(argv, -1, log);
    close(log);
    // qemu start-up of an ARM broker takes a while
    for (int i = 0; i < 300; i++) {
        // Up to 300 tries 20 ms apart, about 6 s. On failure the pid stays in h->broker, so
        // harness_stop can still end the process.
        if (connectable(h->sock))
            return true;
        sleep_ms(20);
    }
    return false;
}

bool harness_start(struct bus_harness *h)
{
    // A peer that hangs up must show as a failed write, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/gwbus.XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    h->dir = tmpl;
    h->sock = h->dir + "/ubus.sock";
    h->log = h->dir + "/ubusd.log";
    // The broker also creates the default socket directory under the root directory.
    setenv("GATEWAY_ROOT", h->dir.c_str(), 1);
    return harness_start_broker(h);
}

void harness_kill(pid_t pid)
{
    // kill() takes 0 and -1 as groups of processes, so the pid of a child that never started must
    // not reach it.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void harness_kill_broker(struct bus_harness *h)
{
    harness_kill(h->broker);
    h->broker = -1;
}

void harness_stop(struct bus_harness *h)
{
    harness_kill_broker(h);
    const char *keep = getenv("GW_KEEP");
    if (!h->dir.empty() && !(keep && *keep == '1')) {
        std::string cmd = "rm -rf '" + h->dir + "'";
        if (system(cmd.c_str()) != 0)
            return;
    }
}

pid_t harness_start_object(struct bus_harness *h, const char *path1, const char *path2)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return -1;
    const char *argv[] = {TESTOBJ_BIN, "-s", h->sock.c_str(), path1, path2, nullptr};
    pid_t pid = spawn(argv, p[1], -1);
    // While the parent holds the write end, a child that dies before "ready" would leave read()
    // waiting for ever; once closed, read() returns 0 and counts as a failure.
    close(p[1]);
    char buf[16] = {};
    ssize_t n = read(p[0], buf, sizeof(buf) - 1);
    close(p[0]);
    if (n <= 0 || strncmp(buf, "ready", 5) != 0) {
        harness_kill(pid);
        return -1;
    }
    return pid;
}

bool harness_broker_alive(struct bus_harness *h)
{
    // waitpid returns 0 only while the child runs. A dead one is reaped here, and later calls get
    // -1, which also means not alive.
    return h->broker > 0 && waitpid(h->broker, nullptr, WNOHANG) == 0;
}

std::string harness_read_log(struct bus_harness *h)
{
    std::ifstream f(h->log);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int harness_run(const char *const argv[])
{
    pid_t pid = spawn(argv, -1, -1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string harness_copy_for_nobody(struct bus_harness *h)
{
    namespace fs = std::filesystem;
    const fs::path bin(TESTOBJ_BIN);
    const fs::path dir = fs::path(h->dir) / "nobody";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::copy_file(bin, dir / bin.filename(), fs::copy_options::overwrite_existing, ec);
    for (const auto &e : fs::directory_iterator(bin.parent_path().parent_path() / "lib", ec)) {
        if (e.path().filename().string().find(".so") != std::string::npos)
            fs::copy(e.path(), dir / e.path().filename(),
                     fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    }
    // mkdtemp opens the directory to its owner only, so another user could not reach the copies
    // without this.
    chmod(h->dir.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    return dir.string();
}
