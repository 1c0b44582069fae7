// ubusd [-s SOCKET] [-A DIR]: the bus broker. Without -s it listens on the default socket
// under $GATEWAY_ROOT.
#include "ubusd.h"

#include <errno.h>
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
            "  -A <path>:\t\tSet the path to ACL files (accepted; access lists are not used)\n"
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
    int ch;
    while ((ch = getopt(argc, argv, "A:s:")) != -1) {
        switch (ch) {
        case 's':
            path = optarg;
            break;
        case 'A':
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
    // SIGHUP asks a broker to read its access lists again; with none to read it is a no-op.
    signal(SIGHUP, SIG_IGN);
    uloop_init();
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
