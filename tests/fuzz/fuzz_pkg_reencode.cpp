// libFuzzer target: any byte string as the data archive of a package (header checksums made
// right, so that mutated headers get read). Whatever the daemon accepts, GNU tar and busybox tar
// must extract from the package it writes exactly what it accepted, inside the app's directory,
// with its modes; a refusal must leave no package behind.
#include "ostrel.h"
#include "pkg_check.h"
#include "pkg_encode.h"
#include "pkg_helpers.h"
#include "pkg_oracle.h"
#include "tar_write.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// What the package reader needs of the rest of the daemon: no app is installed, the package
// root has room, and writes go whole.
struct app_info *find_app_exact(const char *)
{
    return nullptr;
}

uint32_t _get_available_kbytes(const char *)
{
    return 1u << 20;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int _remove_directory(const char *path)
{
    return oracle::run("rm -rf " + oracle::shq(path));
}

namespace
{

const char kApp[] = "fz";
std::string g_root;

struct recorder : member_sink {
    std::vector<accepted_member> members;
    int member(const accepted_member &m, ostrel::source *) override
    {
        members.push_back(m);
        return 0;
    }
};

void remove_root()
{
    if (!g_root.empty())
        oracle::run("rm -rf " + oracle::shq(g_root));
}

// Every block that carries a tar magic gets the checksum of its bytes.
std::string with_checksums(const uint8_t *data, size_t size)
{
    std::string tar(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
        char *h = &tar[at];
        if (std::memcmp(h + 257, "ustar", 5) != 0)
            continue;
        std::memset(h + 148, ' ', 8);
        unsigned int sum = 0;
        for (size_t i = 0; i < 512; ++i)
            sum += static_cast<unsigned char>(h[i]);
        std::snprintf(h + 148, 8, "%06o", sum);
    }
    return tar;
}

std::string read_all(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    char buf[16384];
    for (size_t n; f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    if (f != nullptr)
        std::fclose(f);
    return out;
}

std::string gzipped(const std::string &data, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        ostrel::gzip_sink gz(fd, 1);
        gz.write(data.data(), data.size());
        gz.finish();
    }
    close(fd);
    return read_all(path);
}

std::string control_archive()
{
    std::string path = g_root + "/control.tar.gz";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        ostrel::gzip_sink gz(fd, 1);
        ostrel::tar_writer tw(gz, 1700000000);
        tw.file("./control", 0644, std::string("Package: ") + kApp + "\nVersion: 1\n");
        tw.finish();
    }
    close(fd);
    return read_all(path);
}

void write_package(const std::string &data_tar, const std::string &path)
{
    static const std::string control = control_archive();
    std::string data = gzipped(data_tar, g_root + "/data.tar.gz");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        ostrel::gzip_sink gz(fd, 1);
        ostrel::tar_writer tw(gz, 1700000000);
        tw.file("./debian-binary", 0644, "2.0\n");
        tw.file("./control.tar.gz", 0644, control);
        tw.file("./data.tar.gz", 0644, data);
        tw.finish();
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzzpkg.XXXXXX";
    g_root = mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
    if (g_root.empty())
        std::abort();
    setenv("GATEWAY_ROOT", g_root.c_str(), 1);
    oracle::run("mkdir -p " + oracle::shq(g_root + "/tmp") + " " +
                oracle::shq(g_root + "/quarn/apps"));
    std::atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string pkg = g_root + "/pkg.ipk";
    write_package(with_checksums(data, size), pkg);
    char *control = _extract_control_file(pkg.c_str());
    if (control == nullptr)
        std::abort(); // the control part is the harness's own
    std::string dir(control, std::strrchr(control, '/'));
    std::string checked = pkg_checked_path(control);
    char reason[128];
    int rc = pkg_reencode(pkg.c_str(), kApp, control, checked.c_str(), reason, sizeof reason);
    if (rc != 0 && access(checked.c_str(), F_OK) == 0) {
        std::fprintf(stderr, "refused (%s), and a package was left\n", reason);
        std::abort();
    }
    if (rc == 0) {
        recorder r;
        if (pkg_walk_data(pkg.c_str(), kApp, &r, reason, sizeof reason) != 0)
            std::abort(); // one reader, two answers
        for (const char *tool : {"tar", "busybox tar"}) {
            std::string why = oracle::check(tool, checked, kApp, r.members, g_root + "/x");
            if (!why.empty()) {
                std::fprintf(stderr, "oracle: %s\n", why.c_str());
                std::abort();
            }
        }
    }
    _remove_directory(dir.c_str());
    std::free(control);
    return 0;
}
