// Package fetch with real wget against real servers on 127.0.0.1, and control-file extraction
// with GNU tar and busybox tar from packages that try to write outside.
#include "log.h"
#include "pkg_encode.h"
#include "pkg_fetch.h"
#include "pkg_helpers.h"
#include "pkg_root.h"
#include "ostrel_state.h"

#include "../fixtures/http/script_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace
{

// A port on 127.0.0.1 that nothing listens on (at the moment of the call).
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

bool can_connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class Fetch : public PkgRoot
{
  protected:
    std::vector<pid_t> servers;
    std::vector<std::unique_ptr<http_script::server>> scripted;
    std::string saved_path;

    void SetUp() override
    {
        PkgRoot::SetUp();
        saved_path = env("PATH");
        ASSERT_EQ(mkdir(at("/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at("/bb").c_str(), 0755), 0);
        // Busybox's applets under their own names, for the busybox flavour of a tool.
        ASSERT_EQ(sh("bb=$(command -v busybox) && ln -s \"$bb\" '" + at("/bb/tar") +
                     "' && ln -s \"$bb\" '" + at("/bb/wget") + "'"),
                  0);
    }

    void TearDown() override
    {
        for (pid_t p : servers) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        scripted.clear();
        setenv("PATH", saved_path.c_str(), 1);
        reset_ostrel_globals();
        PkgRoot::TearDown();
    }

    void use_busybox(bool busybox)
    {
        std::string path = busybox ? at("/bb") + ":" + saved_path : saved_path;
        setenv("PATH", path.c_str(), 1);
    }

    // A server in the background, its output discarded.
    void start(const std::vector<std::string> &args)
    {
        std::vector<const char *> argv;
        for (const auto &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int null = open_null();
        tool_io io;
        io.out = null;
        io.err = null;
        pid_t pid = spawn_tool(argv.data(), io);
        close(null);
        ASSERT_GT(pid, 0) << args[0];
        servers.push_back(pid);
    }

    static bool wait_until(const std::function<bool()> &cond)
    {
        for (int i = 0; i < 200; ++i) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // busybox httpd serving /www; returns the URL prefix.
    std::string httpd()
    {
        int port = free_port();
        start({"busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port), "-h",
               at("/www")});
        EXPECT_TRUE(wait_until([port] { return can_connect(port); }));
        return "http://127.0.0.1:" + std::to_string(port);
    }

    // The scripted server of hostile answers in the given mode; returns the URL prefix.
    std::string hostile(const std::string &mode)
    {
        scripted.push_back(http_script::serve_mode(mode));
        EXPECT_NE(scripted.back(), nullptr) << mode;
        int port = scripted.back() != nullptr ? scripted.back()->port() : 0;
        return "http://127.0.0.1:" + std::to_string(port);
    }

    struct outcome {
        int rc;
        std::string reason;
    };

    outcome download(const std::string &url, const std::string &dest)
    {
        char *reason = nullptr;
        int rc = _download_app(url.c_str(), dest.c_str(), &reason);
        owned r(reason);
        return {rc, text_or_null(reason)};
    }
};

const char kSizeReason[] = "file size > 10485760";

class RealWget : public Fetch, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        Fetch::SetUp();
        use_busybox(GetParam());
    }
};

TEST_P(RealWget, GoodPackageFromHttpd)
{
    std::string body(300000, 'p');
    write_file(at("/www/good.ipk"), body);
    std::string url = httpd();
    std::string dest = at("/tmp/ap-plugin.ipk");
    outcome o = download(url + "/good.ipk", dest);
    EXPECT_EQ(o.rc, 0) << o.reason;
    EXPECT_EQ(o.reason, "<null>");
    EXPECT_EQ(read_file(dest), body);
    EXPECT_FALSE(exists(at("/var/qnr-wget.stderr")));
}

TEST_P(RealWget, NotFoundAndUnreachable)
{
    std::string url = httpd();
    std::string dest = at("/tmp/ap-plugin.ipk");
    outcome o = download(url + "/missing.ipk", dest);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.reason, "wget failed");
    EXPECT_FALSE(exists(at("/var/qnr-wget.stderr")));

    o = download("http://127.0.0.1:" + std::to_string(free_port()) + "/x.ipk", dest);
    if (GetParam()) {
        // busybox: "can't connect to remote host"
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.reason, "wget failed");
    } else {
        // GNU wget names no error text that counts; nothing usable arrived.
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(_is_non_empty_file_exist(dest.c_str()), 0);
    }
}

TEST_P(RealWget, LimitHoldsForTheBytesReceived)
{
    std::string dest = at("/tmp/ap-plugin.ipk");
    outcome o = download(hostile("overflow") + "/big.ipk", dest);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.reason, kSizeReason);
    EXPECT_FALSE(exists(dest));
    EXPECT_FALSE(exists(at("/var/qnr-wget.stderr")));
}

TEST_P(RealWget, LimitBoundary)
{
    std::string dest = at("/tmp/ap-plugin.ipk");
    outcome o = download(hostile("size:10485760") + "/exact.ipk", dest);
    EXPECT_EQ(o.rc, 0) << o.reason;
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10485760);

    // "(10M)" by GNU wget and so past the probe, then one byte too many arrives; "(11M)" and
    // "(1.9G)" stop at the probe. busybox announces nothing and meets the limit on the way.
    for (const char *size : {"10485761", "11534336", "2040109465"}) {
        o = download(hostile(std::string("size:") + size) + "/over.ipk", dest);
        EXPECT_EQ(o.rc, -1) << size;
        EXPECT_EQ(o.reason, kSizeReason) << size;
        EXPECT_FALSE(exists(dest)) << size;
    }
}

TEST_P(RealWget, StalledServerMeetsTheTimeLimit)
{
    g_limits.fetch_time_ms = 1500;
    std::string dest = at("/tmp/ap-plugin.ipk");
    for (const char *mode : {"stall", "stallbody"}) {
        auto t0 = std::chrono::steady_clock::now();
        outcome o = download(hostile(mode) + "/slow.ipk", dest);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(o.rc, -1) << mode;
        EXPECT_EQ(o.reason, "wget failed") << mode;
        EXPECT_FALSE(exists(dest)) << mode;
        // Probe and download each stop at the limit.
        EXPECT_LT(took, std::chrono::seconds(10)) << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(GnuAndBusybox, RealWget, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "busybox" : "gnu";
                         });

// A wget stand-in that prints the given probe output and download error text.
class ScriptedWget : public Fetch
{
  protected:
    void fake(const std::string &probe, const std::string &err)
    {
        ASSERT_EQ(mkdir(at("/fake").c_str(), 0755) == 0 || errno == EEXIST, true);
        write_file(at("/fake/probe"), probe);
        write_file(at("/fake/err"), err);
        fake_tool("/fake/wget", "echo \"$*\" >>'" + at("/fake/calls") +
                                    "'\n"
                                    "if [ \"$1\" = --spider ]; then cat '" +
                                    at("/fake/probe") +
                                    "'; exit 0; fi\n"
                                    "cat '" +
                                    at("/fake/err") +
                                    "' >&2\n"
                                    "printf payload\n");
        unlink(at("/fake/calls").c_str());
        setenv("PATH", (at("/fake") + ":" + saved_path).c_str(), 1);
    }
};

TEST_F(ScriptedWget, LengthFormsOfTheProbe)
{
    const struct {
        const char *probe;
        bool accepted;
    } cases[] = {
        {"Length: unspecified [text/html]\n", true}, // no parenthesis: 1024
        {"Length: 10485760 (10M) [application/octet-stream]\n", true},
        {"Length: 11534336 (11M) [application/octet-stream]\n", false},
        {"Length: 2040109465 (1.9G) [application/octet-stream]\n", false}, // read as 1 GiB
        {"Length: 5242880 (5.0M)\n", true},
        {"Length: 12 (12\n", true},  // no ")": 0
        {"HTTP/1.1 200 OK\n", true}, // no Length line
        {"", true},
        {"Length: 1 (11M)\nLength: 5 (5)\n", true}, // the last line counts
        {"Length: 5 (5)\nLength: 1 (11M)\n", false},
        {"Length: -5 (-5)\n", false},
        {"Length: 99999999999 (99999999999K)\n", false},
        {"  Length: 20000 (20000K)\n", false}, // anywhere in the line
    };
    std::string dest = at("/tmp/ap-plugin.ipk");
    for (const auto &c : cases) {
        fake(c.probe, "");
        outcome o = download("http://example.invalid/p.ipk", dest);
        EXPECT_EQ(o.rc, c.accepted ? 0 : -1) << c.probe;
        EXPECT_EQ(o.reason, c.accepted ? "<null>" : kSizeReason) << c.probe;
        std::string calls = read_file(at("/fake/calls"));
        std::string expected = "--spider http://example.invalid/p.ipk\n";
        if (c.accepted)
            expected += "http://example.invalid/p.ipk -O -\n";
        EXPECT_EQ(calls, expected) << c.probe;
        if (c.accepted) {
            EXPECT_EQ(read_file(dest), "payload");
        }
    }
}

TEST_F(ScriptedWget, ErrorTextsOfTheDownload)
{
    const struct {
        const char *err;
        bool failed;
    } cases[] = {
        {"wget: bad address 'nowhere'\n", true},
        {"wget: can't connect to remote host (1.2.3.4): Connection refused\n", true},
        {"Connecting...\nwget: server returned error: HTTP/1.1 500 Oops\n", true},
        {"wget: unable to resolve host address 'x'\n", true},
        {"connect: Network is unreachable\n", true},
        {"HTTP request sent, awaiting response... 404 Not Found\n", true},
        {"Saving to: 'STDOUT'\n100%\n", false},
        {"", false},
    };
    std::string dest = at("/tmp/ap-plugin.ipk");
    for (const auto &c : cases) {
        fake("", c.err);
        outcome o = download("http://example.invalid/p.ipk", dest);
        EXPECT_EQ(o.rc, c.failed ? -1 : 0) << c.err;
        EXPECT_EQ(o.reason, c.failed ? "wget failed" : "<null>") << c.err;
        EXPECT_FALSE(exists(at("/var/qnr-wget.stderr"))) << c.err;
    }
}

TEST_F(ScriptedWget, NeverWritesThroughALinkAtTheDestination)
{
    write_file(at("/victim"), "precious");
    std::string dest = at("/tmp/ap-plugin.ipk");
    ASSERT_EQ(symlink(at("/victim").c_str(), dest.c_str()), 0);
    fake("", "");
    outcome o = download("http://example.invalid/p.ipk", dest);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(read_file(at("/victim")), "precious");
    EXPECT_EQ(read_file(dest), "payload");
}

TEST_F(ScriptedWget, OptionLikeUrlIsRefused)
{
    fake("", "");
    outcome o = download("--execute=x", at("/tmp/ap-plugin.ipk"));
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.reason, "wget failed");
    EXPECT_FALSE(exists(at("/fake/calls")));
}

// ---- extraction

// Every entry below the root with its type, size, link count and modification time.
std::string snapshot(const std::string &root)
{
    std::string out;
    // Directories by name only: creating and removing the private directory touches /tmp.
    std::string cmd = "{ find '" + root + "' -type d -printf '%p d\\n'; find '" + root +
                      "' ! -type d -printf '%p %y %s %n %T@\\n'; } | sort";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    return out;
}

class Extract : public Fetch, public ::testing::WithParamInterface<bool>
{
  protected:
    std::string outside;

    void SetUp() override
    {
        Fetch::SetUp();
        outside = at("/outside");
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        write_file(outside + "/victim", "victim\n");
    }

    // Extracts with the flavour of tar under test.
    owned extract(const std::string &ipk)
    {
        use_busybox(GetParam());
        owned path(_extract_control_file(ipk.c_str()));
        use_busybox(false);
        return path;
    }

    std::vector<std::string> temp_dirs()
    {
        std::vector<std::string> out;
        FILE *p = popen(("ls -A '" + at("/tmp") + "'").c_str(), "r");
        char buf[512];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
            out.push_back(buf);
        if (p != nullptr)
            pclose(p);
        return out;
    }
};

TEST_P(Extract, GoodPackageGivesItsControlFileInAPrivateDirectory)
{
    std::string ipk = mkipk("-n pkfgood -v 2.1 -m Someone", "good.ipk");
    owned path = extract(ipk);
    ASSERT_NE(path, nullptr);
    std::string p = path.get();
    std::string dir = p.substr(0, p.rfind('/'));
    EXPECT_EQ(dir.rfind(at("/tmp/app-"), 0), 0u) << p;
    EXPECT_EQ(p.substr(p.rfind('/')), "/control");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string control = read_file(p);
    EXPECT_NE(control.find("Package: pkfgood\n"), std::string::npos);
    EXPECT_NE(control.find("Maintainer: Someone\n"), std::string::npos);
    EXPECT_EQ(_remove_directory(dir.c_str()), 0);
}

TEST_P(Extract, BrokenPackagesGiveNothingAndLeaveNothing)
{
    const struct {
        const char *opts;
    } cases[] = {{"-G"}, {"-C"}, {"-e"}};
    for (const auto &c : cases) {
        std::string ipk = mkipk(c.opts, "bad.ipk");
        owned path = extract(ipk);
        EXPECT_EQ(path, nullptr) << c.opts;
        EXPECT_TRUE(temp_dirs().empty()) << c.opts;
    }
    EXPECT_EQ(extract(at("/missing.ipk")), nullptr);
    EXPECT_TRUE(temp_dirs().empty());
    EXPECT_EQ(_extract_control_file(""), nullptr);
    EXPECT_EQ(_extract_control_file(nullptr), nullptr);
}

TEST_P(Extract, HostileMembersChangeNothingOutside)
{
    const std::string members[] = {
        "abs:" + outside + "/abs",         "dotdot:pkfdd", "dotdot:../pkfdd2", "symlink:" + outside,
        "hardlink:" + outside + "/victim",
    };
    for (const char *where : {"outer", "control"}) {
        for (const auto &member : members) {
            std::string what = std::string(where) + " " + member;
            std::string ipk = mkipk("-n pkfevil -E '" + member + "' -w " + where, "evil.ipk");
            std::string before = snapshot(root);
            std::string outside_before = snapshot(outside);
            owned path = extract(ipk);
            // Not even a link to a file outside while the directory exists.
            EXPECT_EQ(snapshot(outside), outside_before) << what;
            // The control file is there; the hostile members go nowhere.
            ASSERT_NE(path, nullptr) << what;
            EXPECT_NE(read_file(path.get()).find("Package: pkfevil"), std::string::npos);
            std::string p = path.get();
            std::string dir = p.substr(0, p.rfind('/'));
            EXPECT_EQ(_remove_directory(dir.c_str()), 0) << what;
            EXPECT_EQ(snapshot(root), before) << what;
            EXPECT_EQ(read_file(outside + "/victim"), "victim\n") << what;
            ASSERT_EQ(unlink(ipk.c_str()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(GnuAndBusybox, Extract, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "busybox" : "gnu";
                         });

TEST_F(Fetch, AvailableKbytes)
{
    EXPECT_GT(_get_available_kbytes(at("/tmp").c_str()), 0u);
    EXPECT_EQ(_get_available_kbytes(at("/missing").c_str()), 0u);
}

} // namespace
