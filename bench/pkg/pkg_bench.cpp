// pkg_bench PKG NAME old|new: one install round trip of the package file PKG (app NAME) under
// $GATEWAY_ROOT, whose package tool is in place. "old" checks the package and has the package
// tool install it as it is; "new" checks it, writes the package handed on and has the package
// tool install that. Prints "check_ms cpu_ms rss_kib install_ms": the wall and CPU time of the
// daemon's part, the peak resident memory of this process, the wall time of the package tool.
#include "pkg_check.h"
#include "pkg_encode.h"
#include "pkg_fetch.h"
#include "pkg_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/resource.h>

namespace
{

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[3], "old") != 0 && std::strcmp(argv[3], "new") != 0)) {
        std::fprintf(stderr, "usage: pkg_bench PKG NAME old|new\n");
        return 2;
    }
    const char *pkg = argv[1];
    bool reencode = std::strcmp(argv[3], "new") == 0;
    char reason[128] = "";
    double t0 = now_ms();
    double c0 = cpu_ms();
    char *control = nullptr;
    std::string handed = pkg;
    if (pkg_check_size(pkg, reason, sizeof reason) != 0 ||
        (control = _extract_control_file(pkg)) == nullptr) {
        std::fprintf(stderr, "refused: %s\n", reason);
        return 1;
    }
    int rc = 0;
    if (reencode) {
        handed = pkg_checked_path(control);
        rc = pkg_reencode(pkg, argv[2], control, handed.c_str(), reason, sizeof reason);
    } else {
        rc = pkg_check_data(pkg, argv[2], reason, sizeof reason);
    }
    double t1 = now_ms();
    double c1 = cpu_ms();
    if (rc != 0) {
        std::fprintf(stderr, "refused: %s\n", reason);
        return 1;
    }
    std::string tool = std::string(std::getenv("GATEWAY_ROOT")) + "/quarn/bin/opkg";
    std::string cmd = "'" + tool + "' install '" + handed + "' --force-reinstall >/dev/null";
    rc = std::system(cmd.c_str());
    double t2 = now_ms();
    std::string dir(control, std::strrchr(control, '/'));
    _remove_directory(dir.c_str());
    std::free(control);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.0f %.0f %ld %.0f\n", t1 - t0, c1 - c0, ru.ru_maxrss, t2 - t1);
    return rc == 0 ? 0 : 1;
}
