// The look into a package before it is installed: hostile data archives are refused with the
// reason, sound ones (made by the fixture's writer and by GNU tar) pass, padded and oversized
// packages are refused at their limit, and the look ends at its time limit.
#include <gtest/gtest.h>

#include "ostrel.h"
#include "pkg_check.h"
#include "pkg_root.h"
#include "ostrel_state.h"

#include <cstring>

namespace
{

const char kApp[] = "chkapp";

class Check : public PkgRoot
{
  protected:
    char reason[128] = "";

    void TearDown() override
    {
        reset_ostrel_globals();
        PkgRoot::TearDown();
    }

    // A package of the fixture's writer; `arg` as mkhostile.py takes it.
    std::string hostile(const std::string &kind, const std::string &arg = "")
    {
        std::string out = at("/" + kind + ".ipk");
        std::string cmd = "python3 '" + std::string(std::getenv("GW_FIXTURES")) +
                          "/ipk/mkhostile.py' " + kind + " " + kApp + " testarch '" + out + "'";
        if (!arg.empty())
            cmd += " '" + arg + "'";
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return out;
    }

    int data(const std::string &path, const char *name = kApp)
    {
        reason[0] = '\0';
        return pkg_check_data(path.c_str(), name, reason, sizeof reason);
    }
};

struct hostile_row {
    const char *kind;
    const char *arg;
    const char *reason;
};

const hostile_row kRows[] = {
    {"abs", "/outside/abs", "invalid ipk: absolute member name"},
    {"dotdot", "outside", "invalid ipk: '..' in a member name"},
    {"other_app", "otherapp", "invalid ipk: member outside the app directory"},
    {"top_file", "", "invalid ipk: member outside the app directory"},
    {"state", "", "invalid ipk: member in the package tool's state"},
    {"forged_list", "otherapp", "invalid ipk: member in the package tool's state"},
    {"pax_path", "", "invalid ipk: member outside the app directory"},
    {"gnu_longname", "", "invalid ipk: member outside the app directory"},
    {"toolong_name", "", "invalid ipk: member name too long"},
    {"link_abs", "/etc", "invalid ipk: symbolic link with an absolute target"},
    {"link_up", "outside", "invalid ipk: symbolic link leaving the app directory"},
    {"link_mid", "", "invalid ipk: symbolic link leaving the app directory"},
    {"link_beneath", "", "invalid ipk: member beneath a symbolic link"},
    {"link_app_dir", "otherapp", "invalid ipk: the app directory is a symbolic link"},
    {"hardlink", "", "invalid ipk: hard link member"},
    {"fifo", "", "invalid ipk: device or FIFO member"},
    {"chardev", "", "invalid ipk: device or FIFO member"},
    {"unknown_type", "", "invalid ipk: member of unknown type"},
    {"sparse", "", "invalid ipk: sparse member"},
    {"two_data", "", "invalid ipk: two data archives"},
    {"trailing", "", "invalid ipk: data after the end of the data archive"},
    {"no_exec", "", "invalid ipk: no executable chkapp/files/chkapp"},
    {"padded", "100", "invalid ipk: package unpacks to more than 20 MiB"},
};

TEST_F(Check, HostileDataArchivesAreRefusedWithTheirReason)
{
    for (const hostile_row &row : kRows) {
        std::string pkg = hostile(row.kind, row.arg);
        EXPECT_EQ(data(pkg), -1) << row.kind;
        EXPECT_STREQ(reason, row.reason) << row.kind;
    }
}

TEST_F(Check, AnotherInstalledAppIsNamedAsSuch)
{
    app_info other{};
    other.name = const_cast<char *>("otherapp");
    list_add(&other.list, &app_list);
    int rc = data(hostile("other_app", "otherapp"));
    list_del(&other.list);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(reason, "invalid ipk: member in another app's directory");
}

TEST_F(Check, SoundPackagesPass)
{
    EXPECT_EQ(data(hostile("legit")), 0) << reason;
    // GNU tar's own archives: "./" names, directory entries, GNU and pax formats.
    std::string fx = std::getenv("GW_FIXTURES");
    ASSERT_EQ(sh("sh '" + fx + "/ipk/mkipk.sh' -n chkapp '" + at("/gnu.ipk") + "'"), 0);
    EXPECT_EQ(data(at("/gnu.ipk")), 0) << reason;
    std::string d = at("/posix");
    ASSERT_EQ(sh("mkdir -p '" + d + "/data/chkapp/files/a' && cd '" + d + "' && echo x > " +
                 "data/chkapp/files/chkapp && echo x > " + "data/chkapp/files/a/" +
                 std::string(150, 'n') + " && ln -s a data/chkapp/files/b" +
                 " && tar -czf data.tar.gz --format=posix -C data . && tar -xzf '" +
                 at("/gnu.ipk") + "' ./control.tar.gz ./debian-binary && tar -czf pkg.ipk " +
                 "./debian-binary ./control.tar.gz ./data.tar.gz"),
              0);
    EXPECT_EQ(data(d + "/pkg.ipk"), 0) << reason;
    EXPECT_EQ(data(at("/gnu.ipk"), "other"), -1);
    EXPECT_STREQ(reason, "invalid ipk: member outside the app directory");
}

TEST_F(Check, TheNameOfThePackageToolsStateIsRefused)
{
    EXPECT_EQ(data(hostile("legit"), "quarn"), -1);
    EXPECT_STREQ(reason, "invalid ipk: name of the package tool's state directory");
}

TEST_F(Check, BombsAndPaddingAreRefusedAtTheirLimit)
{
    // 100 MiB of zeros in one member: refused from its header, whatever the free space.
    std::string bomb = hostile("bomb", "100");
    EXPECT_EQ(data(bomb), -1);
    EXPECT_EQ(std::strncmp(reason, "invalid ipk: data ", 18), 0) << reason;
    EXPECT_EQ(pkg_check_size(bomb.c_str(), reason, sizeof reason), 0) << reason;

    std::string padded = hostile("padded", "100");
    EXPECT_EQ(pkg_check_size(padded.c_str(), reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "invalid ipk: package unpacks to more than 20 MiB");
    EXPECT_EQ(pkg_check_size(hostile("legit").c_str(), reason, sizeof reason), 0) << reason;
}

TEST_F(Check, FaultsOfTheFormatAreLeftToTheExtractionBySizeCheck)
{
    write_file(at("/notgz.ipk"), "this is not a package\n");
    EXPECT_EQ(pkg_check_size(at("/notgz.ipk").c_str(), reason, sizeof reason), 0);
    EXPECT_EQ(pkg_check_size(at("/missing.ipk").c_str(), reason, sizeof reason), 0);
    EXPECT_EQ(data(at("/notgz.ipk")), -1);
    EXPECT_STREQ(reason, "invalid ipk: broken package");
    EXPECT_EQ(data(at("/missing.ipk")), -1);
    EXPECT_STREQ(reason, "invalid ipk: cannot open it");
    // The package file cut short in the middle of its data archive.
    std::string legit = hostile("legit");
    ASSERT_EQ(sh("head -c 400 '" + legit + "' > '" + at("/cut.ipk") + "'"), 0);
    EXPECT_EQ(data(at("/cut.ipk")), -1);
    EXPECT_STREQ(reason, "invalid ipk: broken package");
}

TEST_F(Check, TheLookEndsAtItsTimeLimit)
{
    std::string legit = hostile("legit");
    g_limits.check_time_ms = 0;
    EXPECT_EQ(data(legit), -1);
    EXPECT_STREQ(reason, "invalid ipk: looking into it took more than 0 s");
    EXPECT_EQ(pkg_check_size(legit.c_str(), reason, sizeof reason), -1);
}

} // namespace
