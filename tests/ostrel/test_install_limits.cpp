// The package tool under its time limits, as the install and uninstall handlers run it: an
// install that hangs after doing its work is stopped and taken back, so the package tool and
// the registry agree; a removal that hangs is stopped and finished by hand.
#include <gtest/gtest.h>

#include "ostrel.h"
#include "pkg_helpers.h"
#include "pkg_root.h"
#include "ostrel_state.h"

namespace
{

class InstallLimits : public PkgRoot
{
  protected:
    void SetUp() override
    {
        PkgRoot::SetUp();
        install_tool();
        ASSERT_EQ(rename(at("/quarn/bin/opkg").c_str(), at("/quarn/bin/opkg.real").c_str()), 0);
        reset_ostrel_globals();
        g_limits.opkg_change_time_ms = 1000;
    }

    void TearDown() override
    {
        reset_ostrel_globals();
        PkgRoot::TearDown();
    }

    // The real package tool behind a stand-in that hangs after the given verb has run.
    void tool_hangs_after(const std::string &verb)
    {
        fake_tool("/quarn/bin/opkg", "'" + at("/quarn/bin/opkg.real") + "' \"$@\"\n" +
                                         "[ \"$1\" = " + verb + " ] && exec sleep 60\nexit 0\n");
    }

    int call(int (*handler)(OSTREL_HANDLER_ARGS), const char *key, const std::string &value)
    {
        blob_buf_init(&reply_buf, 0);
        blobmsg_add_string(&reply_buf, key, value.c_str());
        return handler(nullptr, nullptr, nullptr, nullptr, reply_buf.head);
    }

    std::string failreason()
    {
        const struct blobmsg_policy policy[] = {{"failreason", BLOBMSG_TYPE_STRING}};
        struct blob_attr *tb[1];
        blobmsg_parse(policy, 1, tb, blob_data(reply_buf.head), blob_len(reply_buf.head));
        return tb[0] != nullptr ? blobmsg_get_string(tb[0]) : "";
    }
};

TEST_F(InstallLimits, HungInstallIsStoppedAndTakenBack)
{
    device_arch = strdup("testarch");
    tool_hangs_after("install");
    std::string pkg = mkipk("-n ilhung -v 1.0.0", "h.ipk");
    EXPECT_EQ(call(install, "url", pkg), -1);
    EXPECT_EQ(failreason(), "install failed");
    EXPECT_TRUE(list_empty(&app_list));
    EXPECT_FALSE(opkg_knows("ilhung"));
    EXPECT_FALSE(exists(at("/quarn/apps/ilhung")));
}

// A maintainer script that hangs inside an update is a failed step: the run is stopped at the
// limit and the installed version comes back whole.
TEST_F(InstallLimits, HungScriptOfAnUpdateIsStoppedAndTheOldPackageKept)
{
    device_arch = strdup("testarch");
    fake_tool("/quarn/bin/opkg", "exec '" + at("/quarn/bin/opkg.real") + "' \"$@\"\n");
    opkg_install(mkipk("-n ilupd -v 1.0.0", "u1.ipk"));
    create_app_list();
    write_file(at("/hang"), "#!/bin/sh\nexec sleep 60\n");
    std::string pkg =
        mkipk("-n ilupd -v 2.0.0 -f ilupd/files/new -s postinst=" + at("/hang"), "u2.ipk");
    EXPECT_EQ(call(install, "url", pkg), -1);
    EXPECT_EQ(failreason(), "install failed");
    ASSERT_NE(get_app_by_name("ilupd"), nullptr);
    EXPECT_STREQ(get_app_by_name("ilupd")->version, "1.0.0");
    EXPECT_FALSE(exists(at("/quarn/apps/ilupd/files/new")));
    EXPECT_NE(read_file(at("/quarn/apps/quarn/apps/opkg/status")).find("Version: 1.0.0"),
              std::string::npos);
}

TEST_F(InstallLimits, HungRemovalIsStoppedAndFinishedByHand)
{
    fake_tool("/quarn/bin/opkg", "exec '" + at("/quarn/bin/opkg.real") + "' \"$@\"\n");
    opkg_install(mkipk("-n ilrem -v 1.0.0", "r.ipk"));
    create_app_list();
    ASSERT_NE(get_app_by_name("ilrem"), nullptr);
    // The removal hangs before it does anything.
    fake_tool("/quarn/bin/opkg", "[ \"$1\" = remove ] && exec sleep 60\nexec '" +
                                     at("/quarn/bin/opkg.real") + "' \"$@\"\n");
    EXPECT_EQ(call(uninstall, "appname", "ilrem"), 0);
    EXPECT_EQ(get_app_by_name("ilrem"), nullptr);
    EXPECT_FALSE(opkg_knows("ilrem"));
    EXPECT_FALSE(exists(at("/quarn/apps/ilrem")));
    EXPECT_FALSE(exists(at("/quarn/apps/quarn/apps/opkg/info/ilrem.control")));
}

} // namespace
