// The app registry: its build from the package tool's listing, lookups and the start-at-boot
// switch in the control files.
#include <gtest/gtest.h>

#include "ostrel.h"
#include "pkg_helpers.h"
#include "pkg_root.h"
#include "ostrel_state.h"

#include <cstring>
#include <vector>

namespace
{

const char kInfoDir[] = "/quarn/apps/quarn/apps/opkg/info";

class Registry : public PkgRoot
{
  protected:
    void SetUp() override
    {
        PkgRoot::SetUp();
        // app_list and device_arch outlive a single test, so the globals are reset both before and
        // after each one.
        reset_ostrel_globals();
        ASSERT_EQ(sh("mkdir -p '" + at(kInfoDir) + "'"), 0);
    }

    void TearDown() override
    {
        reset_ostrel_globals();
        PkgRoot::TearDown();
    }

    // An app's executable, as an installed package leaves it.
    void place_app(const std::string &name, const std::string &control = "")
    {
        // The file must not be empty to count as an installed app. With no control text given, no
        // control file is written, which is a case of its own for the enable switch.
        std::string dir = at("/quarn/apps/" + name + "/files");
        ASSERT_EQ(sh("mkdir -p '" + dir + "'"), 0);
        write_file(dir + "/" + name, "#!/bin/sh\n");
        if (!control.empty())
            write_file(control_of(name), control);
    }

    std::string control_of(const std::string &name) const
    {
        return at(std::string(kInfoDir) + "/" + name + ".control");
    }

    static std::vector<std::string> names()
    {
        std::vector<std::string> out;
        struct app_info *app;
        list_for_each_entry(app, &app_list, list) out.push_back(app->name);
        return out;
    }
};

TEST_F(Registry, BuiltFromTheHostToolNewestFirst)
{
    install_tool("armtest");
    // n + 3 is the name's fourth letter, so pkrb gets version 1.b. Only pkrb carries a vendor and
    // Disable: 1; pkra shows the defaults.
    for (const char *n : {"pkra", "pkrb", "pkrc"})
        opkg_install(mkipk(std::string("-a armtest -n ") + n + " -v 1." + (n + 3) +
                               (n[3] == 'b' ? " -m 'Vendor B' -k 'Disable: 1'" : ""),
                           std::string(n) + ".ipk"));
    create_app_list();
    EXPECT_EQ(names(), (std::vector<std::string>{"pkrc", "pkrb", "pkra"}));
    ASSERT_NE(device_arch, nullptr);
    EXPECT_STREQ(device_arch, "armtest");

    struct app_info *b = get_app_by_name("pkrb");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->version, "1.b");
    ASSERT_NE(b->vendor, nullptr);
    EXPECT_STREQ(b->vendor, "Vendor B");
    EXPECT_STREQ(app_status_text(b->status), "stopped");
    EXPECT_EQ(b->enable, 0);
    EXPECT_EQ(b->install_time, get_install_time("pkrb"));
    EXPECT_GT(b->install_time, 1500000000u);
    // A record that was never started has pid 0; an exit or a stop sets it to -1.
    EXPECT_EQ(b->pid, 0);
    EXPECT_FALSE(b->halt);
    EXPECT_EQ(b->respawn_count, 0u);
    EXPECT_EQ(b->respawn_delay, 5);
    EXPECT_EQ(b->threshold, 5);
    EXPECT_EQ(b->retry, 5);
    EXPECT_EQ(b->respawn_timer.cb, app_respawn_cb);

    struct app_info *a = get_app_by_name("pkra");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->vendor, nullptr);
    EXPECT_EQ(a->enable, 1);
}

TEST_F(Registry, ListLinesOfAnyLengthAndUnusableEntries)
{
    // Eight entries are listed and three survive. single has no separator, ../pkrfoo and -pkrfoo
    // are no plain names, and pkrmiss and the 5000-letter name have no executable. pkrafter stands
    // behind the long line to show that reading goes on at the next line and not in the middle of
    // the long one.
    std::string long_line(5000, 'a');
    fake_tool("/quarn/bin/opkg", "case $1 in\n"
                                 "print-architecture) printf 'arch all 1\\narch myarch 10\\n' ;;\n"
                                 "list) printf '%s\\n' 'pkrfoo - 1.0.0' "
                                 "'pkrbar - 2.0 with a description that runs on and on' "
                                 "'single' '../pkrfoo - 6.6' '-pkrfoo - 6.6' 'pkrmiss - 1.0' '" +
                                     long_line +
                                     " - 1.0' 'pkrafter - 3.0' ;;\n"
                                     "esac\n");
    for (const char *n : {"pkrfoo", "pkrbar", "pkrafter"})
        place_app(n);
    create_app_list();
    // The order is the reverse of the listing, where pkrfoo came first.
    EXPECT_EQ(names(), (std::vector<std::string>{"pkrafter", "pkrbar", "pkrfoo"}));
    EXPECT_STREQ(get_app_by_name("pkrfoo")->version, "1.0.0");
    // The version is the rest of the line, whatever its length: a restart must not cut it.
    EXPECT_STREQ(get_app_by_name("pkrbar")->version, "2.0 with a description that runs on and on");
    EXPECT_STREQ(device_arch, "myarch");
}

TEST_F(Registry, EnableFollowsTheDisableKey)
{
    // Only a Disable value of 1 switches an app off here. A zero, text that is no number, an
    // absent key and an absent file all leave it enabled.
    const struct {
        const char *name;
        const char *control;
        int enable;
    } cases[] = {
        {"pkre0", "Package: pkre0\nDisable: 0\n", 1},
        {"pkrenone", "Package: pkrenone\n", 1},
        {"pkrex", "Package: pkrex\nDisable: x\n", 1},
        {"pkre1", "Package: pkre1\nDisable: 1\n", 0},
        {"pkrenofile", "", 1},
    };
    std::string listing;
    for (const auto &c : cases) {
        place_app(c.name, c.control);
        listing += std::string(c.name) + " - 1.0\\n";
    }
    // Without the final exit 0 the failed comparison with list would make print-architecture end
    // with an error.
    fake_tool("/quarn/bin/opkg", "[ \"$1\" = list ] && printf '" + listing + "'\nexit 0\n");
    create_app_list();
    for (const auto &c : cases) {
        struct app_info *app = get_app_by_name(c.name);
        ASSERT_NE(app, nullptr) << c.name;
        EXPECT_EQ(app->enable, c.enable) << c.name;
    }
}

TEST_F(Registry, WritesTheToolConfigurationWhenItIsMissing)
{
    // rmdir succeeds only on an empty directory, so no tool or configuration can be in it;
    // create_app_list has to make the directory again before it writes the file.
    ASSERT_EQ(rmdir(at("/quarn/bin").c_str()), 0);
    create_app_list();
    EXPECT_EQ(read_file(at("/quarn/bin/opkg.conf")),
              "dest root /quarn/apps\ndest ram /tmp\nlists_dir ext /var/opkg-lists\n");
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(device_arch, nullptr);

    write_file(at("/quarn/bin/opkg.conf"), "dest root /elsewhere\n");
    create_app_list();
    EXPECT_EQ(read_file(at("/quarn/bin/opkg.conf")), "dest root /elsewhere\n");
}

TEST_F(Registry, LookupWithTheNwardAlias)
{
    fake_tool("/quarn/bin/opkg", "[ \"$1\" = list ] && printf 'nwardclt - 1\\npkrfoo - 1\\n'\n"
                                 "exit 0\n");
    place_app("nwardclt");
    place_app("pkrfoo");
    create_app_list();
    struct app_info *nward = get_app_by_name("nwardclt");
    ASSERT_NE(nward, nullptr);
    // The alias is matched in this exact spelling and yields the same record, not a copy. Case
    // matters for the alias and for real names alike.
    EXPECT_EQ(get_app_by_name("nWardAP"), nward);
    EXPECT_EQ(get_app_by_name("NWARDCLT"), nullptr);
    EXPECT_EQ(get_app_by_name("nwardap"), nullptr);
    EXPECT_EQ(get_app_by_name("PKRFOO"), nullptr);
    EXPECT_EQ(get_app_by_name(""), nullptr);
    EXPECT_EQ(get_app_by_name(nullptr), nullptr);
}

TEST_F(Registry, DisableSwitchInTheControlFile)
{
    using namespace std::string_literals;
    // An existing value is overwritten in place: 10 becomes 1 and a null byte, ahead of the old
    // newline. Hence std::string and the s suffix, as a C string would end at that byte. Without
    // the key a line is appended, and a missing final newline stays missing.
    const struct {
        std::string before;
        unsigned int disable;
        std::string after;
    } cases[] = {
        {"Package: x\nDisable: 10\nVersion: 1\n", 1, "Package: x\nDisable: 1\0\nVersion: 1\n"s},
        {"Package: x\nDisable: 1\n", 0, "Package: x\nDisable: 0\n"},
        {"Package: x\nDisable: 0", 1, "Package: x\nDisable: 1"},
        {"Package: x\nVersion: 1\n", 0, "Package: x\nVersion: 1\nDisable: 0\n"},
        {"Package: x\nVersion: 1\n", 1, "Package: x\nVersion: 1\nDisable: 1\n"},
        {"", 1, "Disable: 1\n"},
        {"Disable: ", 1, "Disable: 1"},
        // The key is found, but not the key text with its blank: the file stays as it was.
        {"Package: x\nDisable:1\n", 0, "Package: x\nDisable:1\n"},
    };
    std::string ctl = control_of("pkrsw");
    for (const auto &c : cases) {
        write_file(ctl, c.before);
        update_pkg_control("pkrsw", c.disable);
        EXPECT_EQ(read_file(ctl), c.after) << c.before;
    }
}

TEST_F(Registry, DisableSwitchLeavesNwardAndMissingFilesAlone)
{
    write_file(control_of("nwardclt"), "Package: nwardclt\nDisable: 0\n");
    update_pkg_control("nwardclt", 1);
    EXPECT_EQ(read_file(control_of("nwardclt")), "Package: nwardclt\nDisable: 0\n");

    update_pkg_control("pkrnone", 1);
    // No control file may be created for an unknown app, since it would hold nothing but the
    // Disable line.
    EXPECT_FALSE(exists(control_of("pkrnone")));
    update_pkg_control(nullptr, 1);

    // A name that is no plain name never reaches a path.
    write_file(at("/quarn/apps/quarn/apps/opkg/x.control"), "Disable: 0\n");
    // Seen from the info directory, ../x.control is the file just written, so an unguarded name
    // would turn its 0 into 1.
    update_pkg_control("../x", 1);
    EXPECT_EQ(read_file(at("/quarn/apps/quarn/apps/opkg/x.control")), "Disable: 0\n");
}

} // namespace
