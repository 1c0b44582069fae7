// The package that the daemon hands to the package tool, against what GNU tar and busybox tar
// extract from it: packages crafted where the tools read the same bytes differently are refused,
// or handed on in a form that both tools read as the daemon did; packages made by the tools in
// each of their formats are handed on whole.
#include <gtest/gtest.h>

#include "ostrel.h"
#include "pkg_fetch.h"
#include "pkg_check.h"
#include "pkg_control.h"
#include "pkg_encode.h"
#include "pkg_oracle.h"
#include "pkg_root.h"
#include "ostrel_state.h"
#include "tar_stream.h"
#include "log.h"

#include <cstring>

namespace
{

const char kApp[] = "encapp";

struct recorder : member_sink {
    std::vector<accepted_member> members;
    int member(const accepted_member &m, ostrel::source *) override
    {
        members.push_back(m);
        return 0;
    }
};

class Encode : public PkgRoot
{
  protected:
    char reason[128] = "";

    void TearDown() override
    {
        reset_ostrel_globals();
        PkgRoot::TearDown();
    }

    std::string crafted(const std::string &kind)
    {
        std::string out = at("/" + kind + ".ipk");
        std::string cmd = "python3 '" + env("GW_FIXTURES") + "/ipk/mkcrafted.py' " + kind + " " +
                          kApp + " '" + out + "' >/dev/null";
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return out;
    }

    // Reads the package and writes the one handed on: 0, or -1 with `reason`.
    int reencode(const std::string &pkg, std::string *checked)
    {
        reason[0] = '\0';
        owned control(_extract_control_file(pkg.c_str()));
        if (control == nullptr)
            return -2;
        *checked = at("/checked-" + std::to_string(++count) + ".ipk");
        return pkg_reencode(pkg.c_str(), kApp, control.get(), checked->c_str(), reason,
                            sizeof reason);
    }

    std::vector<accepted_member> accepted(const std::string &pkg)
    {
        recorder r;
        EXPECT_EQ(pkg_walk_data(pkg.c_str(), kApp, &r, reason, sizeof reason), 0) << reason;
        return r.members;
    }

    void expect_tools_agree(const std::string &kind, const std::string &pkg,
                            const std::string &checked)
    {
        std::vector<accepted_member> want = accepted(pkg);
        ASSERT_FALSE(want.empty()) << kind;
        EXPECT_EQ(want[0].path, kApp) << kind;
        for (const char *tool : {"tar", "busybox tar"})
            EXPECT_EQ(oracle::check(tool, checked, kApp, want, at("/x")), "") << kind;
    }

    int count = 0;
};

// Each row: the package kind of mkcrafted.py and the reason it is refused with, or null when
// it is handed on.
const struct {
    const char *kind;
    const char *reason;
} kRows[] = {
    {"pax_then_long", "invalid ipk: broken data archive"},
    {"long_then_2pax", "invalid ipk: broken data archive"},
    {"pax_blank_path", "invalid ipk: broken data archive"},
    {"pax_blank_size", "invalid ipk: broken data archive"},
    {"pax_blank_link", "invalid ipk: broken data archive"},
    {"global_blank_path", "invalid ipk: broken data archive"},
    {"slash_file", "invalid ipk: broken data archive"},
    {"nul_longname", "invalid ipk: broken data archive"},
    {"gnu_prefix", "invalid ipk: broken data archive"},
    {"b256_checksum", "invalid ipk: broken data archive"},
    {"slash_empty", nullptr},
    {"modes", nullptr},
    {"outer_beneath", nullptr},
    {"control_prefix", nullptr},
    {"dup_file", nullptr},
    {"replace", nullptr},
    {"dotdot_cut", nullptr},
    {"gnu", nullptr},
    {"oldgnu", nullptr},
    {"posix", nullptr},
    {"ustar", nullptr},
    {"busybox", nullptr},
    {"py_gnu", nullptr},
    {"py_pax", nullptr},
    {"py_ustar", nullptr},
};

TEST_F(Encode, BothToolsExtractExactlyWhatTheDaemonAccepted)
{
    for (const auto &row : kRows) {
        std::string pkg = crafted(row.kind);
        std::string checked;
        int rc = reencode(pkg, &checked);
        if (row.reason != nullptr) {
            EXPECT_EQ(rc, -1) << row.kind;
            EXPECT_STREQ(reason, row.reason) << row.kind;
            EXPECT_FALSE(exists(checked)) << row.kind;
            continue;
        }
        ASSERT_EQ(rc, 0) << row.kind << ": " << reason;
        expect_tools_agree(row.kind, pkg, checked);
    }
}

TEST_F(Encode, TheDaemonDecidesTheModes)
{
    std::string pkg = crafted("modes");
    std::map<std::string, unsigned int> modes;
    for (const accepted_member &m : accepted(pkg))
        modes[m.path] = m.mode;
    std::string f = std::string(kApp) + "/files/";
    EXPECT_EQ(modes.count(""), 0u); // "./" is never installed
    EXPECT_EQ(modes[kApp], 0755u);  // 0777 in the archive
    EXPECT_EQ(modes[f + "suid"], 0755u);
    EXPECT_EQ(modes[f + "tmp"], 0755u);
    EXPECT_EQ(modes[f + "tmp/w"], 0644u);
}

TEST_F(Encode, TheControlPartHandedOnIsTheOneRead)
{
    std::string pkg = crafted("control_prefix");
    owned control(_extract_control_file(pkg.c_str()));
    ASSERT_NE(control, nullptr);
    std::string text = read_file(control.get());
    std::string head = std::string("Package: ") + kApp + "\nVersion: 1.0.0\n";
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    std::string checked = pkg_checked_path(control.get());
    ASSERT_EQ(
        pkg_reencode(pkg.c_str(), kApp, control.get(), checked.c_str(), reason, sizeof reason), 0)
        << reason;
    // The control archive handed on holds that very file, as both tools read it.
    for (const char *tool : {"tar", "busybox tar"}) {
        std::string x = at("/ctl");
        ASSERT_EQ(sh("rm -rf '" + x + "' && mkdir '" + x + "' && cd '" + x + "' && " + tool +
                     " -xzf '" + checked + "' && " + tool + " -xzf control.tar.gz"),
                  0);
        EXPECT_EQ(read_file(x + "/control"), text) << tool;
        // Of the rest, the maintainer scripts go on, as programs.
        EXPECT_EQ(read_file(x + "/postinst"), "#!/bin/sh\nexit 0\n") << tool;
        struct stat st {
        };
        EXPECT_EQ(stat((x + "/postinst").c_str(), &st), 0) << tool;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << tool;
        EXPECT_FALSE(exists(x + "/conffiles")) << tool;
    }
    // The package tool stand-in's own reading of the control file gives the same name.
    install_tool();
    ASSERT_EQ(sh("GATEWAY_ROOT='" + root + "' '" + at("/quarn/bin/opkg") + "' install '" + checked +
                 "' >/dev/null"),
              0);
    EXPECT_TRUE(exists(at("/quarn/apps/" + std::string(kApp) + "/files/" + kApp)));
}

TEST_F(Encode, NothingIsWrittenOverAnExistingFile)
{
    std::string pkg = crafted("gnu");
    owned control(_extract_control_file(pkg.c_str()));
    ASSERT_NE(control, nullptr);
    std::string checked = at("/planted");
    write_file(checked, "planted");
    EXPECT_EQ(
        pkg_reencode(pkg.c_str(), kApp, control.get(), checked.c_str(), reason, sizeof reason), -1);
    EXPECT_EQ(read_file(checked), "planted");
}

} // namespace
