// ubusd [-s SOCKET] [-A DIR]: the bus broker. Without -s it listens on the default socket
// under $GATEWAY_ROOT; it reads its access lists from DIR, by default /usr/share/acl.d under
// $GATEWAY_ROOT, and again on SIGHUP.
#include "ubusd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace
{

void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>]\n"
            "Options:\n"
            "  -s <socket>:\t\tSet the unix domain socket to listen on\n"
            "  -A <path>:\t\tSet the path to ACL files\n"
            "\n",
            prog);
}

// Creates every missing directory above path's last component.
void make_parent_dirs(const char *path)
{
    std::string p(path);
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/')
            continue;
        std::string dir = p.substr(0, i);
        if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
            return;
    }
}

int listen_on(const char *path)
{
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sun.sun_path)) {
        ubusd_log("socket path too long: %s", path);
        return -1;
    }
    strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    unlink(path);
    mode_t old = umask(0111);
    int r = bind(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
    umask(old);
    if (r < 0 || listen(fd, SOMAXCONN) < 0) {
        ubusd_log("cannot listen on %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// A fixed path under $GATEWAY_ROOT.
std::string gateway_path(const char *path)
{
    const char *root = getenv("GATEWAY_ROOT");
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r + path;
}

// SIGHUP asks the broker to read its access lists again. The handler only writes a byte to a
// pipe; the loop reads the lists between two messages, never inside one.
std::string g_acl_dir;
int g_hangup_pipe[2] = {-1, -1};
struct uloop_fd g_hangup_fd;

void hangup_handler(int)
{
    int saved = errno;
    char c = 0;
    if (write(g_hangup_pipe[1], &c, 1) < 0) {
        // the pipe is full: a reload is already pending
    }
    errno = saved;
}

void hangup_cb(struct uloop_fd *fd, unsigned int)
{
    char buf[64];
    while (read(fd->fd, buf, sizeof(buf)) > 0) {
    }
    ubusd_acl_load(g_acl_dir.c_str());
}

int watch_hangup()
{
    if (pipe2(g_hangup_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return -1;
    g_hangup_fd.fd = g_hangup_pipe[0];
    g_hangup_fd.cb = hangup_cb;
    uloop_fd_add(&g_hangup_fd, ULOOP_READ);
    struct sigaction sa = {};
    sa.sa_handler = hangup_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGHUP, &sa, nullptr);
}

} // namespace

void ubusd_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("ubusd: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

int main(int argc, char **argv)
{
    const char *path = nullptr;
    std::string acl_dir = gateway_path("/usr/share/acl.d");
    int ch;
    while ((ch = getopt(argc, argv, "A:s:")) != -1) {
        switch (ch) {
        case 's':
            path = optarg;
            break;
        case 'A':
            acl_dir = optarg;
            break;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    const char *def = ubus_default_socket_path();
    if (def)
        make_parent_dirs(def);
    if (!path)
        path = def;
    if (!path) {
        ubusd_log("GATEWAY_ROOT too long for a socket path");
        return 1;
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    ubusd_acl_load(acl_dir.c_str());
    g_acl_dir = acl_dir;
    uloop_init();
    if (watch_hangup() < 0)
        return 1;
    static struct uloop_fd server;
    server.fd = listen_on(path);
    if (server.fd < 0)
        return 1;
    server.cb = ubusd_accept_cb;
    uloop_fd_add(&server, ULOOP_READ);
    uloop_run();
    ubusd_drop_all_clients();
    uloop_fd_delete(&server);
    close(server.fd);
    unlink(path);
    uloop_done();
    return 0;
}
