// The image fetch against a scripted server on 127.0.0.1: every row stages one answer, good or
// hostile, and checks the outcome, the status word, the log, the flash and that the fetch gave
// back its memory and descriptors.
#include "http_fetch.h"
#include "tarnel.h"

#include "../fixtures/http/script_server.h"

#include <cms_host.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using http_script::close_how;
using http_script::conn_script;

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

std::vector<std::string> g_log;

void capture_log(CmsLogLevel, const char *func, const char *text)
{
    g_log.push_back(std::string(func) + ": " + text);
}

bool logged(const std::string &fragment)
{
    for (const std::string &line : g_log) {
        if (line.find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

std::string all_log()
{
    std::string out;
    for (const std::string &line : g_log)
        out += "  " + line + (line.empty() || line.back() != '\n' ? "\n" : "");
    return out;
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

// An image with one payload byte changed: the digest no longer matches.
std::string corrupt_image()
{
    std::string img = image();
    img[img.size() / 2] ^= 0x5a;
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
};

struct fetch_row {
    const char *name;
    std::vector<conn_script> scripts;
    std::string url; // "{port}" is the server's port
    int outcome;
    const char *status;
    std::vector<std::string> logs; // "function: text" fragments that must be logged
    int flags;
    int requests; // requests the server must have seen; -1: not checked
};

std::ostream &operator<<(std::ostream &os, const fetch_row &row)
{
    return os << row.name;
}

const char k_url[] = "http://127.0.0.1:{port}/fw/image.bin";

std::vector<fetch_row> fetch_rows()
{
    const std::string &img = image();
    const std::string half = img.substr(0, img.size() / 2);
    const std::string rest = img.substr(img.size() / 2);
    const std::string oversized_head =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2100, 'a') + "\r\n\r\n";
    std::vector<conn_script> chain;
    for (int i = 1; i <= 5; ++i)
        chain.push_back(redirect("http://127.0.0.1:{port}/hop" + std::to_string(i)));
    chain.push_back(answer(ok_head(img.size()) + img));
    const std::string bad_length = "http server return error\n";
    const std::string refused = "get_http_contentLength: Content-Length out of range: ";

    return {
        {"good_200",
         {answer(ok_head(img.size()) + img)},
         k_url,
         0,
         "success",
         {"flashimage: image written", "Upgrade_Framework: download successfully!!"},
         FLASHED | ALLOCATES,
         1},
        {"length_4294967295",
         {answer(head("HTTP/1.1 200 OK", length_field("4294967295")) + "abc")},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {refused + "4294967295", "Upgrade_Framework: internal error"},
         0,
         1},
        {"length_4294967296",
         {answer(head("HTTP/1.1 200 OK", length_field("4294967296")) + "abc")},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {refused + "4294967296"},
         0,
         1},
        {"length_20_digits",
         {answer(head("HTTP/1.1 200 OK", length_field("12345678901234567890")) + "abc")},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {refused + "12345678901234567890"},
         0,
         1},
        {"length_minus_1",
         {answer(head("HTTP/1.1 200 OK", length_field("-1")) + "abc")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {refused + "-1", bad_length},
         0,
         1},
        {"length_plus_sign",
         {answer(head("HTTP/1.1 200 OK", length_field("+" + std::to_string(img.size()))) + img)},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"length_hex",
         {answer(head("HTTP/1.1 200 OK", length_field("0x10")) + img)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"length_trailing_letters",
         {answer(head("HTTP/1.1 200 OK", length_field("5abc")) + "GWIMA")},
         k_url,
         1,
         "INVALID_IMAGE",
         {"checkimageisvalidate: downloadComplete -- invalid image format"},
         ALLOCATES,
         1},
        {"length_empty",
         {answer(head("HTTP/1.1 200 OK", length_field("")) + img)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"length_twice",
         {answer(head("HTTP/1.1 200 OK",
                      length_field(std::to_string(img.size())) + length_field("17")) +
                 img)},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"head_over_2048",
         {answer(oversized_head)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head failed,head[HTTP/1.1 200 OK"},
         0,
         1},
        {"head_stalls",
         {conn_script{{{0, "HTTP/1.1 200 OK\r\nContent-Le"}}, close_how::hold}},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head timeout,head[HTTP/1.1 200 OK"},
         SHORT_HEAD,
         1},
        {"head_one_byte_at_a_time",
         {[&] {
             conn_script slow{{}, close_how::hold};
             for (char c : ok_head(img.size()))
                 slow.steps.push_back({60, std::string(1, c)});
             return slow;
         }()},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head timeout"},
         SHORT_HEAD,
         1},
        {"redirect_chain_of_5",
         chain,
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         6},
        {"redirect_loop",
         {redirect("http://127.0.0.1:{port}/again")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: too many redirects"},
         0,
         6},
        {"redirect_to_ftp",
         {redirect("ftp://127.0.0.1:{port}/fw.bin")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: Protocol not supported"},
         0,
         1},
        {"redirect_without_location",
         {answer(head("HTTP/1.1 302 Found", ""))},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"200_without_length",
         {answer(head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") +
                 "5\r\nabcde\r\n0\r\n")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {bad_length},
         0,
         1},
        {"404_with_body",
         {answer(head("HTTP/1.1 404 Not Found", length_field("9")) + "not found")},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"get_http_status: http status: 404", bad_length},
         0,
         1},
        {"body_short_then_closed",
         {answer(ok_head(img.size()) + half)},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get_http_content:-1", "Upgrade_Framework: download image fail"},
         ALLOCATES,
         1},
        {"reset_mid_body",
         {conn_script{{{0, ok_head(img.size()) + half}, {200, ""}}, close_how::reset}},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"rreadn: read error[", "Upgrade_Framework: download image fail"},
         ALLOCATES,
         1},
        {"body_stall_15s_then_complete",
         {conn_script{{{0, ok_head(img.size()) + half}, {15000, rest}}, close_how::fin}},
         k_url,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"body_past_dl_timeout",
         {[&] {
             conn_script trickle{{{0, ok_head(img.size())}}, close_how::hold};
             for (int i = 0; i < 40; ++i)
                 trickle.steps.push_back({200, img.substr(i * 64, 64)});
             return trickle;
         }()},
         k_url,
         2,
         "DOWNLOAD_ERROR",
         {"rreadn: download timeout(>2 sec), exit!"},
         ALLOCATES | SHORT_TIMEOUT,
         1},
        {"https_without_port",
         {answer(ok_head(img.size()) + img)},
         "https://127.0.0.1/fw/image.bin",
         2,
         "DOWNLOAD_ERROR",
         {"downloadpasrehttpurl: unsupported protocol urlProto=1 (default to port 80)",
          "Upgrade_Framework: Protocol not supported"},
         0,
         0},
        {"https_with_port",
         {answer(ok_head(img.size()) + img)},
         "https://127.0.0.1:{port}/fw/image.bin",
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES,
         1},
        {"ftp_url",
         {answer(ok_head(img.size()) + img)},
         "ftp://127.0.0.1:{port}/fw/image.bin",
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: Protocol not supported"},
         0,
         0},
        {"blank_in_path",
         {answer(ok_head(img.size()) + img)},
         "http://127.0.0.1:{port}/fw/a b.bin",
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: invalid character in url"},
         0,
         0},
        {"configuration_file",
         {answer(ok_head(k_config_file.size()) + k_config_file)},
         k_url,
         1,
         "INVALID_IMAGE",
         {"Upgrade_Framework: possible CMS XML config file format detected",
          "Upgrade_Framework: invalid image"},
         ALLOCATES,
         1},
        {"configuration_file_of_64_bytes",
         {answer(ok_head(64) + k_config_file.substr(0, 64))},
         k_url,
         1,
         "INVALID_IMAGE",
         {"checkimageisvalidate: downloadComplete -- invalid image format",
          "checkimageisvalidate: ===>imgformat=0"},
         ALLOCATES,
         1},
        {"image_fails_validation",
         {answer(ok_head(img.size()) + corrupt_image())},
         k_url,
         1,
         "INVALID_IMAGE",
         {"checkimageisvalidate: downloadComplete -- invalid image format",
          "Upgrade_Framework: checkimageisvalidate:-1", "Upgrade_Framework: invalid image"},
         ALLOCATES,
         1},
        {"flash_write_fails",
         {answer(ok_head(img.size()) + img)},
         k_url,
         3,
         "SPACE_NOTENOUGH",
         {"flashimage: write of validated image failed, ret="},
         ALLOCATES | FLASH_BLOCKED,
         1},
    };
}

// Every case runs under a fresh root with the log captured and the daemon's limits.
class FetchRoot : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fetchtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("GATEWAY_ROOT", root_.c_str(), 1);
        g_log.clear();
        cmsLog_setHook(capture_log);
        cmsLog_setLevel(LOG_LEVEL_DEBUG);
        g_http_fetch_limits = k_http_fetch_default_limits;
        g_dl_timeout = 1800;
    }
    void TearDown() override
    {
        cmsLog_setHook(nullptr);
        cmsLog_setLevel(LOG_LEVEL_ERR);
        g_http_fetch_limits = k_http_fetch_default_limits;
        g_dl_timeout = 1800;
        std::filesystem::remove_all(root_);
        unsetenv("GATEWAY_ROOT");
    }
    std::string root_;
};

class FetchTable : public FetchRoot, public ::testing::WithParamInterface<fetch_row>
{
};

TEST_P(FetchTable, Row)
{
    const fetch_row &row = GetParam();
    if (row.flags & SHORT_HEAD) {
        g_http_fetch_limits.head_read_wait_ms = 300;
        g_http_fetch_limits.head_total_ms = 1000;
    }
    if (row.flags & SHORT_TIMEOUT)
        g_dl_timeout = 2;
    if (row.flags & FLASH_BLOCKED)
        std::filesystem::create_directories(flash_file()); // a directory is never replaced

    const size_t fds_before = open_fds();
    int result = -1;
    char status[64];
    memset(status, 'x', sizeof status);
    std::vector<std::string> requests;
    {
        http_script::server srv(row.scripts);
        ASSERT_NE(srv.port(), 0);
        g_watch = alloc_watch();
        Upgrade_Framework(http_script::with_port(row.url, srv.port()).c_str(), &result, status);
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

INSTANTIATE_TEST_SUITE_P(HostileServer, FetchTable, ::testing::ValuesIn(fetch_rows()),
                         [](const ::testing::TestParamInfo<fetch_row> &info) {
                             return std::string(info.param.name);
                         });

// The exact request, and what a redirect sends to the next server.
TEST_F(FetchRoot, RequestTextAndRedirectTarget)
{
    const std::string &img = image();
    http_script::server target({answer(ok_head(img.size()) + img)});
    const std::string next =
        "http://localhost:" + std::to_string(target.port()) + "/next/image.bin?v=2";
    http_script::server first({redirect(next)});
    int result = -1;
    char status[64] = {0};
    const std::string url = "https://127.0.0.1:" + std::to_string(first.port()) + "/fw/a.bin";
    Upgrade_Framework(url.c_str(), &result, status);
    ASSERT_EQ(result, 0) << all_log();
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0], "GET /fw/a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                                   "Connection: keep-alive\r\nUser-Agent: Tervalion/1.0\r\n\r\n");
    ASSERT_EQ(target.requests().size(), 1u);
    const std::string start = "GET /next/image.bin?v=2 HTTP/1.1\r\nHost: localhost\r\n";
    EXPECT_EQ(target.requests()[0].substr(0, start.size()), start);
    EXPECT_TRUE(logged("Upgrade_Framework: host:localhost uri:/next/image.bin?v=2"));
}

// A port that refuses the connection: bound, never listening.
TEST_F(FetchRoot, RefusedConnection)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/fw";
    const size_t fds_before = open_fds();
    g_watch = alloc_watch();
    int result = -1;
    char status[64] = {0};
    Upgrade_Framework(url.c_str(), &result, status);
    EXPECT_EQ(open_fds(), fds_before);
    close(fd);
    EXPECT_EQ(result, 2);
    EXPECT_STREQ(status, "DOWNLOAD_ERROR");
    EXPECT_TRUE(logged("Upgrade_Framework: http_send failed,error[Connection refused]"))
        << all_log();
    EXPECT_TRUE(g_watch.live.empty());
}

// ---- the head readers on their own

TEST(HttpHead, ContentLengthReadings)
{
    struct {
        const char *field;
        http_length_kind kind;
        uint32_t length;
    } cases[] = {
        {"Content-Length: 1234\r\n", HTTP_LENGTH_OK, 1234},
        {"Content-Length: +5\r\n", HTTP_LENGTH_OK, 5},
        {"Content-Length: 5abc\r\n", HTTP_LENGTH_OK, 5},
        {"Content-Length: 0x10\r\n", HTTP_LENGTH_OK, 0},
        {"Content-Length: \r\n", HTTP_LENGTH_OK, 0},
        {"Content-Length: -0\r\n", HTTP_LENGTH_OK, 0},
        {"Content-Length: 4294967294\r\n", HTTP_LENGTH_OK, 4294967294u},
        {"Content-Length: 4294967295\r\n", HTTP_LENGTH_TOO_BIG, 0},
        {"Content-Length: 99999999999999999999999\r\n", HTTP_LENGTH_TOO_BIG, 0},
        {"Content-Length: -1\r\n", HTTP_LENGTH_NEGATIVE, 0},
        {"Content-Length: -4294967297\r\n", HTTP_LENGTH_NEGATIVE, 0},
        {"content-length: 10\r\n", HTTP_LENGTH_OK, 0},       // the name is matched exactly
        {"Content-Length:10\r\n", HTTP_LENGTH_OK, 0},        // with one blank
        {"Content-Length: \r\n7: x\r\n", HTTP_LENGTH_OK, 0}, // never read into the next line
        {"Content-Length: 12", HTTP_LENGTH_OK, 0},           // without a line end
    };
    for (const auto &c : cases) {
        std::string h = std::string("HTTP/1.1 200 OK\r\n") + c.field;
        uint32_t length = 77;
        EXPECT_EQ(get_http_contentLength(h, &length), c.kind) << c.field;
        EXPECT_EQ(length, c.length) << c.field;
    }
}

TEST(HttpHead, StatusAndLocation)
{
    EXPECT_EQ(get_http_status("HTTP/1.1 200 OK\r\n\r\n"), 200);
    EXPECT_EQ(get_http_status("junk HTTP/1.0 404 Not Found\r\n\r\n"), 404);
    EXPECT_EQ(get_http_status("ICY 200 OK\r\n\r\n"), 0);
    EXPECT_EQ(get_http_status("HTTP/"), 0);

    std::string_view loc;
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nLocation: http://a/b c\r\n\r\n", &loc));
    EXPECT_EQ(loc, "http://a/b");
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nLocation:  http://a/\r\n\r\n", &loc));
    EXPECT_EQ(loc, "http://a/");
    ASSERT_TRUE(http_redirect_location("HTTP/1.1 302 F\r\nLocation: \r\n\r\n", &loc));
    EXPECT_EQ(loc, "");
    EXPECT_FALSE(http_redirect_location("HTTP/1.1 302 F\r\nlocation: http://a/\r\n\r\n", &loc));
    EXPECT_FALSE(http_redirect_location("HTTP/1.1 302 F\r\nLocation: http://a/", &loc));
}

} // namespace
