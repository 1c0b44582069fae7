// The install handler called as the start-up scan calls it (no bus context), against the host
// package tool: a download that stalls, an update that the package tool refuses, packages that
// the daemon refuses around the package tool's run, and the version order of the scan.
#include <gtest/gtest.h>

#include "holders.h"
#include "install_job.h"
#include "ostrel.h"
#include "pkg_fetch.h"
#include "pkg_helpers.h"
#include "pkg_root.h"
#include "preinstall.h"
#include "ostrel_state.h"

#include "../fixtures/http/script_server.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <sys/wait.h>

namespace
{

struct install_reply {
    int rc = 0;
    int32_t result = 0;
    std::string name, version, failreason;
    bool has_name = false, has_version = false, has_failreason = false;
};

class Install : public PkgRoot
{
  protected:
    std::unique_ptr<http_script::server> server;

    void SetUp() override
    {
        PkgRoot::SetUp();
        install_tool();
        reset_ostrel_globals();
    }

    void TearDown() override
    {
        server.reset();
        reset_ostrel_globals();
        PkgRoot::TearDown();
    }

    install_reply call(const std::string &url)
    {
        blob_buf_init(&reply_buf, 0);
        blobmsg_add_string(&reply_buf, "url", url.c_str());
        install_reply r;
        r.rc = install(nullptr, nullptr, nullptr, nullptr, reply_buf.head);
        enum { RESULT, NAME, VERSION, FAILREASON };
        const struct blobmsg_policy policy[] = {{"result", BLOBMSG_TYPE_INT32},
                                                {"name", BLOBMSG_TYPE_STRING},
                                                {"version", BLOBMSG_TYPE_STRING},
                                                {"failreason", BLOBMSG_TYPE_STRING}};
        struct blob_attr *tb[4];
        blobmsg_parse(policy, 4, tb, blob_data(reply_buf.head), blob_len(reply_buf.head));
        EXPECT_NE(tb[RESULT], nullptr);
        if (tb[RESULT] != nullptr)
            r.result = static_cast<int32_t>(blobmsg_get_u32(tb[RESULT]));
        if ((r.has_name = tb[NAME] != nullptr))
            r.name = blobmsg_get_string(tb[NAME]);
        if ((r.has_version = tb[VERSION] != nullptr))
            r.version = blobmsg_get_string(tb[VERSION]);
        if ((r.has_failreason = tb[FAILREASON] != nullptr))
            r.failreason = blobmsg_get_string(tb[FAILREASON]);
        return r;
    }

    // The scripted server of hostile answers; returns the URL prefix.
    std::string hostile(const std::string &mode)
    {
        server = http_script::serve_mode(mode);
        EXPECT_NE(server, nullptr) << mode;
        return "http://127.0.0.1:" + std::to_string(server != nullptr ? server->port() : 0);
    }

    app_info *record(const char *name)
    {
        app_info *app;
        list_for_each_entry(app, &app_list, list)
        {
            if (std::strcmp(app->name, name) == 0)
                return app;
        }
        return nullptr;
    }
};

TEST_F(Install, StalledDownloadEndsAtTheTimeLimit)
{
    device_arch = strdup("testarch");
    g_limits.fetch_time_ms = 1500;
    std::string base = hostile("stall");
    install_reply r = call(base + "/p.ipk");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.failreason, "download failed: wget failed");
    EXPECT_FALSE(r.has_name);
    EXPECT_FALSE(exists(at("/tmp/ap-plugin.ipk")));
    EXPECT_TRUE(list_empty(&app_list));
}

TEST_F(Install, RefusedUpdateKeepsTheRecordOfTheInstalledPackage)
{
    opkg_install(mkipk("-n instu -v 1.0.0 -m Old", "old.ipk"));
    create_app_list();
    app_info *app = record("instu");
    ASSERT_NE(app, nullptr);
    ASSERT_STREQ(device_arch, "testarch");

    // The package tool refuses to take over a file that another package provides.
    opkg_install(mkipk("-n instx -f instu/files/extra", "other.ipk"));
    std::string bad = mkipk("-n instu -v 2.0.0 -m New -f instu/files/extra", "bad.ipk");
    install_reply r = call(bad);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.failreason, "install failed");
    EXPECT_EQ(r.name, "instu");
    EXPECT_EQ(r.version, "2.0.0");
    EXPECT_EQ(record("instu"), app);
    EXPECT_STREQ(app->version, "1.0.0");
    EXPECT_STREQ(app->vendor, "Old");

    install_reply ok = call(mkipk("-n instu -v 2.0.0 -m New", "new.ipk"));
    EXPECT_EQ(ok.result, 0);
    EXPECT_FALSE(ok.has_failreason);
    EXPECT_EQ(record("instu"), app);
    EXPECT_STREQ(app->version, "2.0.0");
    EXPECT_STREQ(app->vendor, "New");
    EXPECT_EQ(app->enable, 1); // kept from the registry, where no boot switch means on
}

// What the package tool would install and the daemon could not run: refused before the tool
// runs when the name cannot make an executable's path or the package brings no executable,
// taken out again when the executable turns out missing once installed. Either way the
// package tool and the registry agree afterwards.
TEST_F(Install, NoInstallIsLeftBehindThatTheDaemonRefuses)
{
    device_arch = strdup("testarch");
    std::string n23 = "inst" + std::string(19, 'l');
    install_reply r = call(mkipk("-n " + n23, "n23.ipk"));
    EXPECT_EQ(r.failreason, "invalid name/version");
    EXPECT_FALSE(exists(at("/quarn/apps/" + n23)));

    r = call(mkipk("-n instn -x /dev/null", "noexec.ipk"));
    EXPECT_EQ(r.failreason, "invalid ipk: no executable instn/files/instn");
    EXPECT_EQ(read_file(at("/quarn/apps/quarn/apps/opkg/status")).find("instn"), std::string::npos);

    // A link to a program that is not there passes the look; the package tool installs it.
    ASSERT_EQ(sh("python3 '" + env("GW_FIXTURES") + "/ipk/mkhostile.py' dangling_exe instn " +
                 "testarch '" + at("/dangling.ipk") + "'"),
              0);
    r = call(at("/dangling.ipk"));
    EXPECT_EQ(r.failreason, "install failed");
    EXPECT_FALSE(exists(at("/quarn/apps/instn")));
    EXPECT_EQ(read_file(at("/quarn/apps/quarn/apps/opkg/status")).find("instn"), std::string::npos);
    EXPECT_TRUE(list_empty(&app_list));
}

TEST_F(Install, WithoutABusContextTheNewAppStartsAtBoot)
{
    device_arch = strdup("testarch");
    install_reply r = call(mkipk("-n instb -v 1.0.0", "b.ipk"));
    ASSERT_EQ(r.result, 0) << r.failreason;
    app_info *app = record("instb");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->enable, 1);
    EXPECT_EQ(app->pid, -1);
    EXPECT_STREQ(app_status_text(app->status), "stopped");
    EXPECT_EQ(app->vendor, nullptr);
    EXPECT_EQ(app->respawn_timer.cb, app_respawn_cb);
    EXPECT_GT(app->install_time, 0u);
    EXPECT_TRUE(exists(at("/b.ipk"))) << "a local package file is never deleted";
}

TEST_F(Install, AppWithMissingFilesKeepsOneRecord)
{
    std::string pkg = mkipk("-n instm -v 1.0.0", "m.ipk");
    opkg_install(pkg);
    create_app_list();
    app_info *app = record("instm");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(unlink(at("/quarn/apps/instm/files/instm").c_str()), 0);

    install_reply r = call(pkg);
    EXPECT_EQ(r.result, 0) << r.failreason;
    int count = 0;
    struct app_info *a;
    list_for_each_entry(a, &app_list, list) count += std::strcmp(a->name, "instm") == 0;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record("instm"), app);
    EXPECT_TRUE(exists(at("/quarn/apps/instm/files/instm")));
}

// Whether an extraction directory of the package checks is left under the root's /tmp.
bool extraction_left(const std::string &tmp)
{
    dir_holder d(opendir(tmp.c_str()));
    if (!d.valid())
        return false;
    while (struct dirent *ent = readdir(d.get())) {
        if (std::strncmp(ent->d_name, "app-", 4) == 0)
            return true;
    }
    return false;
}

// The scan's step reads the package's control file once and hands it to the install, which
// goes on from there: a good package is installed, enabled, and its extraction removed; one
// that the install's own checks refuse counts as not installed, and leaves nothing either.
TEST_F(Install, PreinstallStepInstallsFromItsOwnReading)
{
    device_arch = strdup("testarch");
    EXPECT_EQ(install_ipk(mkipk("-n instp -v 1.0.0", "p.ipk").c_str()), 1);
    app_info *app = record("instp");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->enable, 1);
    EXPECT_FALSE(extraction_left(at("/tmp")));

    EXPECT_EQ(install_ipk(mkipk("-n instq -x /dev/null", "q.ipk").c_str()), 0);
    EXPECT_EQ(record("instq"), nullptr);
    EXPECT_FALSE(extraction_left(at("/tmp")));
    // An equal version is not installed again.
    EXPECT_EQ(install_ipk(at("/p.ipk").c_str()), 0);
}

int g_done_calls;
job_outcome g_last;
std::string g_last_name;

void count_done(const job_outcome &out)
{
    ++g_done_calls;
    g_last = out;
    g_last_name = out.name != nullptr ? out.name : "";
}

// The core entry ends every install through its completion, once, with the package's name.
TEST_F(Install, CoreEntryCompletesOnce)
{
    device_arch = strdup("testarch");
    g_done_calls = 0;
    install_request req;
    req.url = mkipk("-n instc -v 1.0.0", "c.ipk");
    req.in_loop = false;
    req.start_at_boot = false;
    req.done = count_done;
    EXPECT_EQ(install_start(req), 0);
    EXPECT_EQ(g_done_calls, 1);
    EXPECT_EQ(g_last.result, 0);
    EXPECT_EQ(g_last_name, "instc");
    ASSERT_NE(record("instc"), nullptr);
    EXPECT_EQ(record("instc")->enable, 0);

    req.url = "/nowhere.ipk";
    EXPECT_EQ(install_start(req), -1);
    EXPECT_EQ(g_done_calls, 2);
    EXPECT_EQ(g_last.name, nullptr);
    EXPECT_STREQ(g_last.reason, "invalid ipk");
}

TEST(PreinstallVersionOrder, ThreePartsComparedAsText)
{
    struct {
        const char *installed, *offered;
        int order;
    } cases[] = {
        {nullptr, "1.0.0", 1},
        {"1.0.0", "1.0.0", 0},
        {"1.2.10", "1.2.9", 1},
        {"1.2.9", "1.2.10", -1},
        {"2.0.0", "1.9.9", -1},
        {"1.0", "1.0.0", 1},
        {"1.2.3.4", "1.2.3.5", 0},       // a fourth part is not looked at
        {"12345678.1", "12345679.2", 0}, // parts are cut at seven characters
        {"", "0", 1},
        {"1.a.0", "1.B.0", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(preinstall_version_order(c.installed, c.offered), c.order)
            << (c.installed ? c.installed : "(null)") << " vs " << c.offered;
}

} // namespace
