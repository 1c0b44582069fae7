// What a contained app may use (the operator's caps, the package's requests), which apps are
// trusted, and the identities: allocation from the range, their user and group entries, and
// their return at uninstall.
#include "contain.h"
#include "ostrel_state.h"
#include "temp_root.h"

#include <fstream>
#include <sstream>

namespace
{

// Checks the contain functions in two ways: table rows run pure parsing and id selection on
// strings and arrays, while the fixture tests work on files under a temporary root. Limits flow
// from the defaults through the operator's text and then the package's control text into one
// struct. Identities flow from install to the id list, the user and group files and an ACL file,
// and removal has to undo all of these without disturbing other entries.
struct limits_case {
    const char *what;
    const char *caps;    // the operator's file
    const char *control; // the package's control file
    uint64_t memory_bytes;
    uint32_t tasks;
    uint64_t tmp_bytes;
    uint32_t nofile;
    uint32_t cpu_weight;
};

const uint64_t MiB = 1ull << 20;

// Sizes are given in KiB and compared in bytes, so memory_kib 131072 becomes 128 MiB. An
// operator's 0 lifts the limit, while a package's 0 is ignored. A request only ever lowers a
// value: 1048576 KiB against the 64 MiB default stays 64 MiB, but 2048 KiB under a lifted limit
// gives 2 MiB. Malformed or out-of-range values leave the earlier value standing.
const limits_case k_limits[] = {
    {"defaults", "", "", 64 * MiB, 64, 4 * MiB, 256, 100},
    {"operator raises and lowers", "memory_kib 131072\ntasks 8\n", "", 128 * MiB, 8, 4 * MiB, 256,
     100},
    {"operator lifts a limit", "memory_kib 0\n", "", 0, 64, 4 * MiB, 256, 100},
    {"operator's blanks, comments and junk",
     "  tmp_kib\t1024 \n# tasks 1\ntasks ten\nnofile -5\n"
     "nofile 5x\ncpu_weight 20000\nbogus 7\n",
     "", 64 * MiB, 64, 1 * MiB, 256, 100},
    {"package asks for less", "",
     "Package: a\nMemory-Limit: 16384\nTasks-Limit: 4\nTmp-Limit: 512\nFiles-Limit: 32\n"
     "Cpu-Weight: 10\n",
     16 * MiB, 4, MiB / 2, 32, 10},
    {"package asks for more or for none", "",
     "Memory-Limit: 1048576\nTasks-Limit: 0\nFiles-Limit: 100000\nCpu-Weight: 500\n", 64 * MiB, 64,
     4 * MiB, 256, 100},
    {"package under a lifted limit", "memory_kib 0\n", "Memory-Limit: 2048\n", 2 * MiB, 64, 4 * MiB,
     256, 100},
    {"package's malformed values", "", "Memory-Limit: lots\nTasks-Limit: -1\nTasks-Limit 3\n",
     64 * MiB, 64, 4 * MiB, 256, 100},
};

TEST(ContainLimits, CapsThenRequests)
{
    for (const limits_case &c : k_limits) {
        // Each row starts from fresh defaults, and the caps go in before the request: in the
        // reverse order, memory_kib 0 would wipe out the package's 2 MiB.
        contain_limits l = contain_default_limits();
        contain_parse_caps(c.caps, &l);
        contain_apply_request(c.control, &l);
        EXPECT_EQ(l.memory_bytes, c.memory_bytes) << c.what;
        EXPECT_EQ(l.tasks, c.tasks) << c.what;
        EXPECT_EQ(l.tmp_bytes, c.tmp_bytes) << c.what;
        EXPECT_EQ(l.nofile, c.nofile) << c.what;
        EXPECT_EQ(l.cpu_weight, c.cpu_weight) << c.what;
    }
}

TEST(ContainIds, LowestFreeIdOfTheRange)
{
    const uint32_t F = OSTREL_APP_ID_FIRST;
    struct {
        std::vector<uint32_t> used;
        uint32_t want;
    } cases[] = {
        {{}, F},
        {{F, F + 1}, F + 2},
        {{F, F + 2}, F + 1},
        {{0, 1000, F}, F + 1}, // ids below the range are not the apps'
    };
    for (const auto &c : cases)
        EXPECT_EQ(contain_free_id(c.used.data(), c.used.size()), c.want);
    // With every id taken the answer is 0, which lies outside the range and so can signal that
    // none is free.
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < OSTREL_APP_ID_COUNT; ++i)
        all.push_back(F + i);
    EXPECT_EQ(contain_free_id(all.data(), all.size()), 0u) << "a full range";
}

TEST(ContainTrust, OperatorListAndProtectedApp)
{
    // Blanks around a name are dropped and a # line names nothing. Matching is on the whole name,
    // so alph does not match alpha, and the blank line does not match an empty name.
    const char *list = "alpha\n# beta\n  gamma \n\n";
    EXPECT_TRUE(contain_list_names(list, "alpha"));
    EXPECT_TRUE(contain_list_names(list, "gamma"));
    EXPECT_FALSE(contain_list_names(list, "beta"));
    EXPECT_FALSE(contain_list_names(list, "alph"));
    EXPECT_FALSE(contain_list_names(list, ""));
}

class ContainRoot : public TempRoot
{
  protected:
    ContainRoot() : TempRoot("ostrel-contain-") {}
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string &p)
    {
        std::ifstream in(path(p));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(ContainRoot, ProtectedAppIsTrustedWithoutAList)
{
    EXPECT_TRUE(contain_is_trusted("nwardclt"));
    EXPECT_TRUE(contain_is_trusted("nWardAP"));
    EXPECT_FALSE(contain_is_trusted("other"));
    // The same name was refused just above, so the new list entry must take effect without a
    // restart.
    trust_app("other");
    EXPECT_TRUE(contain_is_trusted("other"));
}

TEST_F(ContainRoot, IdsAllocatedKeptAndReturned)
{
    // The user file must exist before the first install, because allocation has to see that 30000
    // is taken and begin at 30001.
    make_dirs({"/etc", "/quarn", "/quarn/apps"});
    // A user of the gateway already holds the first id of the range.
    std::ofstream(path("/etc/passwd"))
        << "root:x:0:0::/root:/bin/sh\nsvc:x:30000:30000::/:/bin/false\n";
    contain_app_installed("ca");
    contain_app_installed("cb");
    EXPECT_EQ(contain_app_id("ca"), 30001u);
    EXPECT_EQ(contain_app_id("cb"), 30002u);
    EXPECT_EQ(read("/quarn/ostrel/app_ids"), "ca 30001\ncb 30002\n");
    EXPECT_NE(read("/etc/passwd").find("app_ca:x:30001:30001:ca:/quarn/apps/ca/data:/bin/false\n"),
              std::string::npos);
    EXPECT_NE(read("/etc/group").find("app_cb:x:30002:\n"), std::string::npos);
    EXPECT_EQ(read("/usr/share/acl.d/ostrel_ca.json"), contain_acl_text("ca"));

    contain_app_removed("ca");
    EXPECT_EQ(read("/quarn/ostrel/app_ids"), "cb 30002\n");
    EXPECT_EQ(read("/etc/passwd").find("app_ca:"), std::string::npos);
    EXPECT_EQ(read("/etc/group").find("app_ca:"), std::string::npos);
    struct stat st {
    };
    EXPECT_NE(stat(path("/usr/share/acl.d/ostrel_ca.json").c_str(), &st), 0);
    // Removal may drop only the app's own line, so the gateway user in the same range must
    // survive.
    EXPECT_NE(read("/etc/passwd").find("svc:x:30000:"), std::string::npos) << "not ours";
    // The freed id goes to the next app; a trusted app gets none.
    contain_app_installed("cc");
    // With 30000 held by svc and 30002 by cb, 30001 is the lowest free id. Its line is appended
    // after cb, so the list follows install order, not id order.
    EXPECT_EQ(contain_app_id("cc"), 30001u);
    contain_app_installed("nwardclt");
    EXPECT_EQ(read("/quarn/ostrel/app_ids"), "cb 30002\ncc 30001\n");
}

} // namespace
