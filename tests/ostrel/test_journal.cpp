// The package job's journal on its own: undoing an update from the backup (also when the undo
// itself was cut short), undoing a new install and finishing a removal, the control file's
// fields by exact name, and process groups recognised (or not) from their record.
#include <gtest/gtest.h>

#include "journal.h"
#include "pkg_control.h"
#include "pkg_root.h"
#include "proc_ident.h"
#include "log.h"

#include <csignal>
#include <cstring>

#include <sys/wait.h>

namespace
{

const char kApps[] = "/quarn/apps";
const char kInfo[] = "/quarn/apps/quarn/apps/opkg/info";
const char kStatus[] = "/quarn/apps/quarn/apps/opkg/status";

const char kOldStatus[] = "Package: jxa\nVersion: 9\n\nPackage: jx\nVersion: 1.0\n"
                          "Installed-Time: 100\n\nPackage: jxz\nVersion: 8\n\n";

class Journal : public PkgRoot
{
  protected:
    void SetUp() override
    {
        PkgRoot::SetUp();
        for (const char *d :
             {"/quarn/apps/quarn", "/quarn/apps/quarn/apps", "/quarn/apps/quarn/apps/opkg", kInfo})
            mkdir(at(d).c_str(), 0755);
    }

    std::string app(const std::string &rel) const { return at(std::string(kApps) + "/jx/" + rel); }
    std::string info(const std::string &file) const { return at(std::string(kInfo) + "/" + file); }

    // Version 1.0 of jx as the package tool leaves it, with a file the app wrote itself.
    void install_old()
    {
        ASSERT_EQ(sh("mkdir -p '" + app("files") + "'"), 0);
        write_file(app("files/jx"), "old program");
        write_file(app("files/data"), "written by the app");
        write_file(info("jx.control"), "Package: jx\nVersion: 1.0\n");
        write_file(info("jx.list"), "/quarn/apps/jx/files/jx\n");
        write_file(info("jx.postrm"), "old postrm");
        write_file(at(kStatus), kOldStatus);
    }

    // What the package tool makes of it on its way to 2.0: files replaced (unlinked first),
    // one added, the control file and stanza rewritten, a script gone.
    void tool_half_way()
    {
        unlink(app("files/jx").c_str());
        write_file(app("files/jx"), "new program");
        write_file(app("files/extra"), "new");
        write_file(info("jx.control"), "Package: jx\nVersion: 2.0\n");
        unlink(info("jx.postrm").c_str());
        write_file(at(kStatus), "Package: jxa\nVersion: 9\n\nPackage: jxz\nVersion: 8\n\n"
                                "Package: jx\nVersion: 2.0\n");
    }

    void expect_settled() const
    {
        EXPECT_FALSE(exists(at("/quarn/apps/quarn/ostrel/journal")));
        EXPECT_FALSE(exists(at("/quarn/apps/quarn/ostrel/backup")));
    }
};

txn_record record(txn_op op)
{
    txn_record rec;
    rec.op = op;
    rec.name = "jx";
    rec.old_version = "1.0";
    rec.new_version = "2.0";
    return rec;
}

// Where an update was cut short: during the package tool's run, or during its own undo just
// after the old directory was renamed back.
enum cut_point { CUT_IN_TOOL, CUT_IN_UNDO };

class UpdateUndo : public Journal, public ::testing::WithParamInterface<cut_point>
{
};

TEST_P(UpdateUndo, PutsTheOldPackageBackWhole)
{
    install_old();
    ASSERT_TRUE(txn_package_present("jx"));
    ASSERT_EQ(txn_backup("jx"), 0);
    ASSERT_EQ(txn_begin(record(TXN_UPDATE)), 0);
    tool_half_way();
    if (GetParam() == CUT_IN_UNDO) {
        ASSERT_EQ(sh("rm -rf '" + app("") + "'"), 0);
        ASSERT_EQ(std::rename(at("/quarn/apps/quarn/ostrel/backup/app").c_str(), app("").c_str()),
                  0);
    }

    txn_record rec;
    ASSERT_TRUE(txn_settle(&rec));
    EXPECT_EQ(rec.op, TXN_UPDATE);
    EXPECT_EQ(rec.name, "jx");
    EXPECT_EQ(rec.new_version, "2.0");
    EXPECT_EQ(read_file(app("files/jx")), "old program");
    EXPECT_EQ(read_file(app("files/data")), "written by the app");
    EXPECT_FALSE(exists(app("files/extra")));
    EXPECT_EQ(read_file(info("jx.control")), "Package: jx\nVersion: 1.0\n");
    EXPECT_EQ(read_file(info("jx.postrm")), "old postrm");
    std::string status = read_file(at(kStatus));
    EXPECT_NE(status.find("Package: jx\nVersion: 1.0\nInstalled-Time: 100\n"), std::string::npos)
        << status;
    EXPECT_EQ(status.find("Version: 2.0"), std::string::npos) << status;
    EXPECT_NE(status.find("Package: jxa\nVersion: 9\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Package: jxz\nVersion: 8\n"), std::string::npos) << status;
    expect_settled();
    // Nothing is left to settle a second time.
    EXPECT_FALSE(txn_settle(&rec));
    EXPECT_EQ(read_file(app("files/jx")), "old program");
}

INSTANTIATE_TEST_SUITE_P(CutPoints, UpdateUndo, ::testing::Values(CUT_IN_TOOL, CUT_IN_UNDO));

// A new install undone and a removal finished end alike: nothing of jx, the others intact.
TEST_F(Journal, NewInstallAndRemovalEndWithoutThePackage)
{
    for (txn_op op : {TXN_INSTALL, TXN_REMOVE}) {
        install_old();
        ASSERT_EQ(txn_begin(record(op)), 0);
        txn_record rec;
        ASSERT_TRUE(txn_settle(&rec));
        EXPECT_FALSE(exists(app(""))) << op;
        for (const char *f : {"jx.control", "jx.list", "jx.postrm"})
            EXPECT_FALSE(exists(info(f))) << op << " " << f;
        EXPECT_EQ(read_file(at(kStatus)),
                  "Package: jxa\nVersion: 9\n\nPackage: jxz\nVersion: 8\n\n")
            << op;
        EXPECT_FALSE(txn_package_present("jx"));
        expect_settled();
    }
}

TEST_F(Journal, UnreadableJournalIsDroppedWithoutTouchingPackages)
{
    install_old();
    ASSERT_EQ(sh("mkdir -p '" + at("/quarn/apps/quarn/ostrel") + "'"), 0);
    write_file(at("/quarn/apps/quarn/ostrel/journal"), "op update\nname ../etc\n");
    txn_record rec;
    EXPECT_FALSE(txn_settle(&rec));
    EXPECT_EQ(read_file(app("files/jx")), "old program");
    expect_settled();
}

TEST_F(Journal, ControlFieldsByExactName)
{
    struct row {
        const char *text;
        const char *key;
        const char *want; // null: absent
    } rows[] = {
        {"VersionCode: 42\nVersion: 2.0\n", "Version", "2.0"},
        {"Version:1.0\n", "Version", "1.0"},
        {"Versions: 1\n", "Version", nullptr},
        {"Package: a b \r\n", "Package", "a b"},
        {"version: 1\n", "Version", nullptr},
        {"", "Version", nullptr},
    };
    std::string ctl = at("/control");
    for (const row &r : rows) {
        write_file(ctl, r.text);
        owned v(control_file_value(ctl.c_str(), r.key));
        EXPECT_EQ(text_or_null(v.get()), text_or_null(r.want)) << r.text;
    }
    // A line of any length is one line: no piece of it reads as a field of its own.
    write_file(ctl, "Description: " + std::string(300, 'x') +
                        "Version: 9\nVersion: " + std::string(300, '1') + "\n");
    owned v(control_file_value(ctl.c_str(), "Version"));
    EXPECT_EQ(text_or_null(v.get()), std::string(300, '1'));
}

// A child in a group of its own with a grandchild: the group's record ends both, and a record
// of another boot or another process with the same id is never taken as that group.
TEST(ProcessGroups, RecordNamesTheGroupItWasMadeFor)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        if (fork() == 0)
            execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(1);
    }
    setpgid(child, child);
    for (int i = 0; i < 200 && getpgid(child) != child; ++i)
        usleep(10 * 1000);
    usleep(100 * 1000); // the grandchild joins the group
    std::string rec = group_record(child);
    EXPECT_EQ(group_of_record(rec), child);
    std::string pid_and_start = rec.substr(0, rec.rfind(' '));
    EXPECT_EQ(group_of_record(pid_and_start + " another-boot"), 0);
    EXPECT_EQ(group_of_record(std::to_string(child) + " 1 " + boot_id()), 0);
    EXPECT_EQ(group_of_record(group_record(getpid())), 0);

    EXPECT_TRUE(group_alive(child));
    EXPECT_TRUE(end_recorded_group(rec));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(group_alive(child));
}

} // namespace
