#pragma once
// Shared by the image fetch's tests: a scripted server's answers, the platform allocator and
// the log watched, a fresh root per case, and the check of one row of a hostile-server table
// (outcome, status word, log, flash, memory and descriptors given back).
#include "http_fetch.h"
#include "log_capture.h"
#include "tarnel.h"
#include "tarnel_state.h"
#include "temp_root.h"

#include "../fixtures/http/script_server.h"

#include <cms_host.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <sstream>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using http_script::close_how;
using http_script::conn_script;
using http_script::tls_start;

// ---- the platform allocator, watched: the fetch must give back what it takes

namespace
{
struct alloc_watch {
    std::set<void *> live;
    size_t calls = 0;
    uint64_t biggest = 0;
    bool zero_size = false;
};
alloc_watch g_watch;

template <typename F> F real_call(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" void *cmsMem_alloc(UINT32 size, UINT32 allocFlags)
{
    static auto real = real_call<void *(*)(UINT32, UINT32)>("cmsMem_alloc");
    void *p = real(size, allocFlags);
    ++g_watch.calls;
    g_watch.biggest = std::max<uint64_t>(g_watch.biggest, size);
    g_watch.zero_size = g_watch.zero_size || size == 0;
    if (p != nullptr)
        g_watch.live.insert(p);
    return p;
}

extern "C" void cmsMem_free(void *buf)
{
    static auto real = real_call<void (*)(void *)>("cmsMem_free");
    g_watch.live.erase(buf);
    real(buf);
}

namespace
{

bool logged(const std::string &fragment)
{
    return test_log::contains(fragment);
}

std::string all_log()
{
    return test_log::dump();
}

size_t open_fds()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        n += e->d_name[0] != '.';
    if (d != nullptr)
        closedir(d);
    return n;
}

std::string make_image(size_t payload_len, const char *version)
{
    std::string payload(payload_len, '\0');
    uint32_t x = 2463534242u;
    for (char &c : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)x;
    }
    UINT32 len = 0;
    char *img = cmsImg_buildHostImage(payload.data(), (UINT32)payload.size(), version, &len);
    std::string image(img, len);
    cmsMem_free(img);
    return image;
}

const std::string &image()
{
    static const std::string img = make_image(200000, "2001");
    return img;
}

const std::string k_config_file =
    "<?xml version=\"1.0\"?>\n<GatewayConfig version=\"1\">\n<Device/>\n</GatewayConfig>\n";

std::string head(const char *status_line, const std::string &fields)
{
    return std::string(status_line) + "\r\n" + fields + "Server: scripted\r\n\r\n";
}

std::string length_field(const std::string &value)
{
    return "Content-Length: " + value + "\r\n";
}

std::string ok_head(size_t len)
{
    return head("HTTP/1.1 200 OK", length_field(std::to_string(len)));
}

// One connection: the whole answer at once, then an orderly close.
conn_script answer(const std::string &bytes)
{
    return conn_script{{{0, bytes}}, close_how::fin};
}

conn_script redirect(const std::string &location)
{
    return answer(head("HTTP/1.1 302 Found", "Location: " + location + "\r\n"));
}

std::string flash_file()
{
    return std::string(getenv("GATEWAY_ROOT")) + "/data/flash.img";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

enum flags {
    FLASHED = 1,        // the flash holds the image afterwards
    ALLOCATES = 2,      // the image buffer may be allocated
    SHORT_HEAD = 4,     // shortened head limits (0.3 s per byte, 1 s in all)
    SHORT_TIMEOUT = 8,  // g_dl_timeout of 2 s
    FLASH_BLOCKED = 16, // the flash file cannot be replaced
    SIGNAL_STORM = 32,  // SIGUSR1 every 2 ms during the fetch, as the daemon takes it
    NO_BUNDLE = 64,     // the CA bundle setting names a file that does not exist
    SHORT_TLS = 128,    // the TLS handshake limited to 1 s
};

struct fetch_row {
    const char *name;
    std::vector<conn_script> scripts;
    std::string url; // "{port}" is the server's port
    int outcome;
    const char *status;
    std::vector<std::string> logs; // "function: text" fragments that must be logged
    int flags;
    int requests;                           // requests the server must have seen; -1: not checked
    const test_ca::identity *tls = nullptr; // the server speaks TLS with it
};

std::ostream &operator<<(std::ostream &os, const fetch_row &row)
{
    return os << row.name;
}

// SIGUSR1 at the test process every 2 ms while it lives, caught by a handler without
// SA_RESTART like the daemon's: every blocking call of the fetch sees EINTR again and again.
volatile sig_atomic_t g_signals_caught = 0;

void count_signal(int)
{
    g_signals_caught = g_signals_caught + 1;
}

class signal_storm
{
  public:
    signal_storm()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
        g_signals_caught = 0;
        const pid_t target = getpid();
        child_ = fork();
        if (child_ == 0) {
            for (;;) {
                kill(target, SIGUSR1);
                usleep(2000);
            }
        }
    }
    ~signal_storm()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        sigaction(SIGUSR1, &old_, nullptr);
    }
    signal_storm(const signal_storm &) = delete;
    signal_storm &operator=(const signal_storm &) = delete;

  private:
    pid_t child_ = -1;
    struct sigaction old_;
};

class FetchRoot : public TempRoot
{
  protected:
    FetchRoot() : TempRoot("fetchtest.") {}

    void SetUp() override
    {
        TempRoot::SetUp();
        test_log::start();
        cmsLog_setLevel(LOG_LEVEL_DEBUG);
        reset_tarnel_globals();
    }
    void TearDown() override
    {
        test_log::stop();
        cmsLog_setLevel(LOG_LEVEL_ERR);
        reset_tarnel_globals();
        TempRoot::TearDown();
    }
};

// Runs one row against its scripted server and checks everything the row promises.
void run_fetch_row(const fetch_row &row)
{
    if (row.flags & SHORT_HEAD) {
        g_http_fetch_limits.head_read_wait_ms = 300;
        g_http_fetch_limits.head_total_ms = 1000;
    }
    if (row.flags & SHORT_TIMEOUT)
        g_dl_timeout = 2;
    if (row.flags & FLASH_BLOCKED)
        std::filesystem::create_directories(flash_file()); // a directory is never replaced
    if (row.flags & NO_BUNDLE)
        cmsUtl_strncpy(g_ca_bundle, "/etc/ssl/certs/missing.pem", sizeof g_ca_bundle);
    if (row.flags & SHORT_TLS)
        g_http_fetch_limits.handshake_ms = 1000;

    const size_t fds_before = open_fds();
    int result = -1;
    char status[64];
    memset(status, 'x', sizeof status);
    std::vector<std::string> requests;
    {
        http_script::server srv(row.scripts, row.tls);
        ASSERT_NE(srv.port(), 0);
        g_watch = alloc_watch();
        const std::string url = http_script::with_port(row.url, srv.port());
        if (row.flags & SIGNAL_STORM) {
            signal_storm storm;
            Upgrade_Framework(url.c_str(), &result, status);
            EXPECT_GT(g_signals_caught, 10) << "the storm did not reach the fetch";
        } else {
            Upgrade_Framework(url.c_str(), &result, status);
        }
        requests = srv.requests();
    }
    SCOPED_TRACE("log:\n" + all_log());
    EXPECT_EQ(result, row.outcome);
    EXPECT_STREQ(status, row.status);
    for (const std::string &fragment : row.logs)
        EXPECT_TRUE(logged(fragment)) << "missing log: " << fragment;

    EXPECT_TRUE(g_watch.live.empty()) << g_watch.live.size() << " allocation(s) not released";
    EXPECT_EQ(open_fds(), fds_before) << "descriptor left open";
    EXPECT_FALSE(g_watch.zero_size) << "a zero-byte buffer was asked for";
    if (!(row.flags & ALLOCATES)) {
        EXPECT_LT(g_watch.biggest, 1024u) << "an image buffer was allocated";
    }
    if (row.flags & FLASHED) {
        EXPECT_EQ(read_file(flash_file()), image()) << "flash does not hold the image";
    } else if (row.flags & FLASH_BLOCKED) {
        EXPECT_TRUE(std::filesystem::is_directory(flash_file())) << "the flash was replaced";
    } else {
        EXPECT_FALSE(std::filesystem::exists(flash_file())) << "something was flashed";
    }
    if (row.requests >= 0) {
        EXPECT_EQ((int)requests.size(), row.requests);
    }
}

} // namespace
