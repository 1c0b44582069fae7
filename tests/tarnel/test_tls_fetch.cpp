// The image fetch over TLS against a scripted TLS server on 127.0.0.1 with a test authority of
// its own: a good chain is fetched and flashed byte for byte; every hostile or broken server,
// certificate or setting ends the fetch with outcome 2 and a log line that names the cause,
// with nothing flashed and nothing left open.
#include "fetch_fixture.h"
#include "tls_conn.h"
#include "tls_lib.h"

#include <net/if.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/ioctl.h>

namespace
{

// A system TLS configuration that still allows security level 1, as some gateways ship: the
// fetch must hold to its own minimum. In place before the library first reads its
// configuration (the authority below is made during static initialisation).
struct level_one_system {
    // The process id keeps test programs that run at the same time from sharing, and deleting, one
    // file.
    std::string path = "/tmp/tarnel-tls-level1-" + std::to_string(getpid()) + ".cnf";
    level_one_system()
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the environment points to it.
        std::ofstream(path) << "openssl_conf = init\n[init]\nssl_conf = ssl_sect\n"
                               "[ssl_sect]\nsystem_default = system_default_sect\n"
                               "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=1\n";
        // The last argument replaces a value that the caller's environment may already hold.
        setenv("OPENSSL_CONF", path.c_str(), 1);
    }
    ~level_one_system() { unlink(path.c_str()); }
} g_level_one;

// Made at the first call and kept until the process ends, so the table rows can hold plain
// pointers to its certificates. Every user gets the same authority, which is why the bundle
// written by the fixture matches the servers' chains.
const test_ca::authority &ca()
{
    static const test_ca::authority authority;
    return authority;
}

const char k_https[] = "https://127.0.0.1:{port}/fw/image.bin";

// A server whose script has no HTTP steps: what matters is only how it treats the handshake, for
// instance by stalling or by cutting the connection.
conn_script tls_start_only(tls_start how)
{
    conn_script s{{}, close_how::fin};
    s.start = how;
    return s;
}

// Each row gives a name, the server's answers in order, the address, the expected outcome and
// status text, pieces of log text, flags, the number of requests and the server's certificate. A
// null certificate makes it a plain server.
std::vector<fetch_row> tls_rows()
{
    const std::string &img = image();
    // The head still announces the full length, so a body cut here must be noticed as incomplete.
    const std::string half = img.substr(0, img.size() / 2);
    const conn_script good = answer(ok_head(img.size()) + img);
    conn_script plain_at_once = answer(head("HTTP/1.1 400 Bad Request", length_field("0")));
    // The client opens with handshake bytes, not an HTTP request, so this server answers without
    // waiting for one. The client then meets plain text in the middle of its handshake.
    plain_at_once.reads_request = false;
    // Ends at the open bracket so that a row can add the exact reason. The row for the 1024-bit
    // key uses it as it stands and leaves the reason open.
    const std::string refused = "tobeconnecting: server certificate refused,error[";
    const std::string failed = "Upgrade_Framework: connect to remote server fail";
    const test_ca::authority &a = ca();

    // The request count shows how far a fetch got: 0 when the handshake or the certificate check
    // fails, since nothing may be sent before both succeed; 1 when the failure lies in the answer;
    // 2 after a followed redirect. The refused redirect has a second good answer ready, and the
    // count of 1 proves that it was not asked for. ALLOCATES without FLASHED marks a body that
    // broke off after its buffer was obtained. The row with length 4294967295, the largest 32-bit
    // value, ends with outcome 3 and without that buffer.
    return {
        {"good_chain",
         {good},
         k_https,
         0,
         "success",
         {"flashimage: image written", "Upgrade_Framework: host:127.0.0.1 uri:/fw/image.bin",
          "tobeconnecting: TLSv1.3 "},
         FLASHED | ALLOCATES,
         1,
         &a.good},
        {"good_chain_by_name",
         {good},
         "https://localhost:{port}/fw/image.bin",
         0,
         "success",
         {"flashimage: image written", "server certificate verified for localhost"},
         FLASHED | ALLOCATES,
         1,
         &a.good},
        {"good_chain_signal_storm",
         {good},
         k_https,
         0,
         "success",
         {"flashimage: image written"},
         FLASHED | ALLOCATES | SIGNAL_STORM,
         1,
         &a.good},
        {"self_signed",
         {good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {refused + "self-signed certificate]", failed},
         0,
         0,
         &a.self_signed},
        {"expired",
         {good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {refused + "certificate has expired]", failed},
         0,
         0,
         &a.expired},
        {"wrong_host_address",
         {good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: host name 127.0.0.1 does not match the server certificate", failed},
         0,
         0,
         &a.wrong_host},
        {"wrong_host_name",
         {good},
         "https://localhost:{port}/fw/image.bin",
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: host name localhost does not match the server certificate"},
         0,
         0,
         &a.wrong_host},
        {"name_only_in_the_common_name",
         {good},
         "https://localhost:{port}/fw/image.bin",
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: host name localhost does not match the server certificate", failed},
         0,
         0,
         &a.name_only_in_cn},
        {"rsa_1024_below_the_own_minimum",
         {good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {refused, failed},
         0,
         0,
         &a.weak_rsa},
        {"unknown_ca",
         {good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {refused + "unable to get local issuer certificate]", failed},
         0,
         0,
         &a.unknown_ca},
        {"bundle_missing",
         {good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: cannot load CA bundle ", "/etc/ssl/certs/missing.pem, https refused",
          failed},
         NO_BUNDLE,
         0,
         &a.good},
        {"plain_server_behind_https",
         {plain_at_once},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: tls handshake failed,error[", failed},
         0,
         0,
         nullptr},
        {"tls_server_behind_http",
         {good},
         "http://127.0.0.1:{port}/fw/image.bin",
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head failed"},
         0,
         0,
         &a.good},
        {"handshake_stalls",
         {tls_start_only(tls_start::stall)},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: tls handshake timeout", failed},
         SHORT_TLS,
         0,
         &a.good},
        {"handshake_stalls_signal_storm",
         {tls_start_only(tls_start::stall)},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: tls handshake timeout"},
         SHORT_TLS | SIGNAL_STORM,
         0,
         &a.good},
        {"closed_mid_handshake",
         {tls_start_only(tls_start::cut)},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"tobeconnecting: tls handshake failed,error[", failed},
         0,
         0,
         &a.good},
        {"closed_mid_body",
         {answer(ok_head(img.size()) + half)},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get_http_content:-1", "Upgrade_Framework: download image fail"},
         ALLOCATES,
         1,
         &a.good},
        {"cut_mid_body_without_close",
         {conn_script{{{0, ok_head(img.size()) + half}}, close_how::drop}},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: download image fail"},
         ALLOCATES,
         1,
         &a.good},
        {"reset_mid_body",
         {conn_script{{{0, ok_head(img.size()) + half}, {200, ""}}, close_how::reset}},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"rreadn: read error[", "Upgrade_Framework: download image fail"},
         ALLOCATES,
         1,
         &a.good},
        {"head_stalls",
         {conn_script{{{0, "HTTP/1.1 200 OK\r\nContent-Le"}}, close_how::hold}},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: get head timeout,head[HTTP/1.1 200 OK"},
         SHORT_HEAD,
         1,
         &a.good},
        {"length_4294967295",
         {answer(head("HTTP/1.1 200 OK", length_field("4294967295")) + "abc")},
         k_https,
         3,
         "SPACE_NOTENOUGH",
         {"Upgrade_Framework: internal error"},
         0,
         1,
         &a.good},
        {"redirect_to_http_refused",
         {redirect("http://127.0.0.1:{port}/plain.bin"), good},
         k_https,
         2,
         "DOWNLOAD_ERROR",
         {"Upgrade_Framework: redirect from https to http://127.0.0.1:"},
         0,
         1,
         &a.good},
        {"redirect_to_https_followed",
         {redirect("https://localhost:{port}/next/image.bin"), good},
         k_https,
         0,
         "success",
         {"flashimage: image written", "Upgrade_Framework: host:localhost uri:/next/image.bin"},
         FLASHED | ALLOCATES,
         2,
         &a.good},
    };
}

class TlsFetch : public FetchRoot
{
  protected:
    void SetUp() override
    {
        // The base class has to run first, because the bundle goes below the root directory it
        // provides.
        FetchRoot::SetUp();
        const std::string dir = root + "/etc/ssl/certs";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/ca-certificates.crt") << ca().bundle();
    }
};

// Each row is a test with a fixture of its own, so the bundle is written anew before every row.
class TlsTable : public TlsFetch, public ::testing::WithParamInterface<fetch_row>
{
};

TEST_P(TlsTable, Row)
{
    run_fetch_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(HostileTls, TlsTable, ::testing::ValuesIn(tls_rows()),
                         [](const ::testing::TestParamInfo<fetch_row> &info) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores and wants no duplicates. New
                             // rows must keep to that.
                             return std::string(info.param.name);
                         });

// The system configuration of this test allows level 1, so the refusal above is the fetch's own.
TEST(TlsSystem, ConfigurationAllowsLevelOne)
{
    // A new context takes over the system defaults. Level 1 accepts a 1024-bit RSA key; if the
    // configuration were not in effect, a stricter library default could refuse that key and the
    // table row would prove nothing about the fetch.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 1);
    SSL_CTX_free(ctx);
}

TEST(TlsNames, AbsoluteNameWithoutItsFinalDot)
{
    // A final dot marks a DNS name as absolute, but names in certificates are written without it,
    // so it has to go before the comparison. A lone dot is kept, as removing it would leave an
    // empty name.
    EXPECT_EQ(tls_peer_name("a.example.test."), "a.example.test");
    EXPECT_EQ(tls_peer_name("a.example.test"), "a.example.test");
    EXPECT_EQ(tls_peer_name("."), ".");
}

// The bundle must be a regular file of bounded size; anything else is refused before the
// server is reached, and never waited on.
TEST_F(TlsFetch, BundleThatIsNoUsableFile)
{
    const std::string &img = image();
    const std::string bundle = root + "/etc/ssl/certs/ca-certificates.crt";
    // The lambdas capture nothing and so fit a plain function pointer; the path comes in as their
    // argument. The fifo is the case that could hang: opening one for reading normally blocks
    // until a writer appears, and here none ever does.
    struct {
        const char *name;
        void (*make)(const std::string &path);
        const char *log;
    } cases[] = {
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "is not a regular file, https refused"},
        {"directory", [](const std::string &p) { std::filesystem::create_directory(p); },
         "is not a regular file, https refused"},
        {"too large",
         [](const std::string &p) {
             // A valid bundle followed by 3 MiB of line breaks, above the limit of 2097152 bytes
             // (2 MiB). Its certificates could be loaded, so the size alone has to cause the
             // refusal.
             std::ofstream(p) << ca().bundle() << std::string(3 * 1024 * 1024, '\n');
         },
         "is larger than 2097152 bytes, https refused"},
        {"no certificate", [](const std::string &p) { std::ofstream(p) << "not a bundle\n"; },
         "cannot load CA bundle"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a fifo or a directory at this path. Writing into the fifo
        // would block and the directory could not be opened as a file, so whatever is there is
        // removed first.
        std::filesystem::remove_all(bundle);
        c.make(bundle);
        // Two cases expect the same message, so the log is emptied to make sure that each one
        // produces its own.
        test_log::captured().clear();
        // The server has a good certificate and a full answer ready, and must still see no
        // request: only the bundle can be the cause.
        run_fetch_row({c.name,
                       {answer(ok_head(img.size()) + img)},
                       k_https,
                       2,
                       "DOWNLOAD_ERROR",
                       {c.log, "Upgrade_Framework: connect to remote server fail"},
                       0,
                       0,
                       &ca().good});
    }
}

// The bundle is read once and its trust store kept; a changed file is read again, and what it
// now trusts decides.
TEST_F(TlsFetch, BundleReadOnceUntilItChanges)
{
    const std::string &img = image();
    const std::string bundle = root + "/etc/ssl/certs/ca-certificates.crt";
    // Runs one fetch against the good server; the expected status, flags and request count all
    // follow from the outcome. The flash file is removed first, so an image from an earlier fetch
    // cannot be taken for a new one.
    auto fetch = [&](int outcome) {
        std::filesystem::remove(flash_file());
        run_fetch_row({"fetch",
                       {answer(ok_head(img.size()) + img)},
                       k_https,
                       outcome,
                       outcome == 0 ? "success" : "DOWNLOAD_ERROR",
                       {},
                       outcome == 0 ? FLASHED | ALLOCATES : 0,
                       outcome == 0 ? 1 : 0,
                       &ca().good});
    };
    // Counts the loads logged since the last clear(). The text has to begin with "CA bundle ",
    // which keeps out failures, whose lines mention the bundle further on.
    auto loads = [] {
        int n = 0;
        for (const test_log::log_line &l : test_log::captured())
            n += l.text.rfind("CA bundle ", 0) == 0 && l.text.find(" loaded") != std::string::npos;
        return n;
    };
    // Cleared once only: the counts below add up over all the fetches, 1 after the first two, then
    // 2 and 3.
    test_log::captured().clear();
    fetch(0);
    fetch(0);
    EXPECT_EQ(loads(), 1);
    // Another authority in the same place: the next fetch reads it and refuses the server.
    test_ca::key_cert other;
    // Made without an issuer and unrelated to ca(), so it cannot vouch for the server's
    // certificate. The bundle remains well formed, and the refusal comes from the chain, not from
    // a failed load.
    test_ca::make(&other, {"Another Root", true}, nullptr);
    // The same path with new content. The stream closes with the statement, so the next fetch
    // finds the whole file.
    std::ofstream(bundle, std::ios::trunc) << test_ca::cert_pem(other.cert);
    fetch(2);
    EXPECT_EQ(loads(), 2);
    // Going back to the first content is a change as well: it is read a third time, and the fetch
    // succeeds again.
    std::ofstream(bundle, std::ios::trunc) << ca().bundle();
    fetch(0);
    EXPECT_EQ(loads(), 3);
}

// The request goes out inside TLS exactly as over plain HTTP.
TEST_F(TlsFetch, RequestTextOverTls)
{
    const std::string &img = image();
    // Calls the fetch directly instead of through a table row, because the exact text of the
    // request is needed from the server afterwards.
    http_script::server srv({answer(ok_head(img.size()) + img)}, &ca().good);
    const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/fw/a.bin";
    // Starts at a value that is not success, so the 0 expected below has to come from the call.
    int result = -1;
    char status[64] = {0};
    Upgrade_Framework(url.c_str(), &result, status);
    ASSERT_EQ(result, 0) << all_log();
    // Stops here if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0], "GET /fw/a.bin HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n"
                                 "Connection: keep-alive\r\nUser-Agent: Tervalion/1.0\r\n\r\n");
}

// A TLS library that cannot be loaded (no such file, or one without the functions) refuses
// every https fetch like a missing bundle; plain http still works, and https again once the
// library is there.
TEST_F(TlsFetch, LibraryNotLoadable)
{
    // Puts the library name back on every way out, including an early return or an exception. The
    // name is global, and a wrong one left behind would break the https tests that follow.
    struct name_restore {
        const char *saved = g_tls_library;
        ~name_restore() { g_tls_library = saved; }
    } restore;
    const std::string &img = image();
    const conn_script good = answer(ok_head(img.size()) + img);
    const std::string failed = "Upgrade_Framework: connect to remote server fail";
    // The two wrong names fail at different steps: the first file cannot be opened at all, while
    // libm.so.6 loads but lacks the functions, so the lookup has to notice it. The last row uses
    // the missing file again with a plain address, which must not need the library.
    const std::vector<std::pair<const char *, fetch_row>> rows = {
        {"/nonexistent/libssl.so.3",
         {"no_such_file",
          {good},
          k_https,
          2,
          "DOWNLOAD_ERROR",
          {"tobeconnecting: cannot load TLS library /nonexistent/libssl.so.3,error[",
           "https refused", failed},
          0,
          0,
          &ca().good}},
        {"libm.so.6",
         {"not_the_tls_library",
          {good},
          k_https,
          2,
          "DOWNLOAD_ERROR",
          {"tobeconnecting: TLS library libm.so.6 has no TLS_client_method, https refused", failed},
          0,
          0,
          &ca().good}},
        {"/nonexistent/libssl.so.3",
         {"plain_http_unaffected",
          {good},
          "http://127.0.0.1:{port}/fw/image.bin",
          0,
          "success",
          {"flashimage: image written"},
          FLASHED | ALLOCATES,
          1,
          nullptr}},
    };
    for (const auto &[library, row] : rows) {
        SCOPED_TRACE(row.name);
        // Set before the fetch, which looks for the library under this name when it needs TLS.
        g_tls_library = library;
        test_log::captured().clear();
        run_fetch_row(row);
    }
    // A library that opened but lacked the functions must not count as loaded, or later fetches
    // would call functions that were never found.
    EXPECT_FALSE(tls_lib_loaded());

    // Restored before the scope ends, so that the next fetch can show that earlier failures are
    // not remembered. The destructor later stores the same value again.
    g_tls_library = restore.saved;
    // The plain http row has flashed the same image; without this removal the last fetch could
    // pass on that file.
    std::filesystem::remove(flash_file());
    test_log::captured().clear();
    run_fetch_row({"loaded_again",
                   {good},
                   k_https,
                   0,
                   "success",
                   {"flashimage: image written", "tobeconnecting: TLSv1.3 "},
                   FLASHED | ALLOCATES,
                   1,
                   &ca().good});
    EXPECT_TRUE(tls_lib_loaded());
}

bool loopback_up()
{
    // No data is sent through this socket; the interface requests only need some socket to be made
    // on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // The structure was zeroed and one byte is held back, so the name stays terminated.
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first because setting them replaces the whole set; adding to the current
    // ones keeps the others.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// An https address without a port goes to 443: a TLS server on 127.0.0.1:443 in a network
// namespace of its own (needs the right to create one; skipped without it).
TEST_F(TlsFetch, HttpsWithoutPortUses443)
{
    // An exit code apart from 0 for success and 1 for failure, so that the parent can tell a
    // missing right from a failed fetch.
    const int k_no_namespace = 77;
    // The child alone moves to the new namespace; the test process keeps its network for the tests
    // that follow. The child still sees the fixture's root directory and the bundle in it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !loopback_up())
            _exit(k_no_namespace);
        // Stays at the skip value unless the server really got port 443, so a port that cannot be
        // bound is not reported as a failed fetch.
        int code = k_no_namespace;
        {
            const std::string &img = image();
            http_script::server srv({answer(ok_head(img.size()) + img)}, &ca().good, 443);
            int result = -1;
            char status[64] = {0};
            if (srv.port() == 443)
                Upgrade_Framework("https://127.0.0.1/fw/image.bin", &result, status);
            if (srv.port() == 443)
                code = result == 0 && read_file(flash_file()) == img && srv.requests().size() == 1
                           ? 0
                           : 1;
        } // the server's process ends here
        // Leaves without running static destructors. One of them would delete the TLS
        // configuration file that the parent still uses, and the child must not go on into the
        // remaining tests either.
        _exit(code);
    }
    int status = 0;
    // Collects the child's result. If a signal ended the child, there is no exit code to read, and
    // the check below makes that a failure instead of a skip.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == k_no_namespace)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the fetch did not reach 127.0.0.1:443";
}

} // namespace
