// Data-model store: defaults, values from the file, atomic persistence, and the lock.
#include "cms_internal.h"
#include "log_capture.h"
#include "temp_root.h"

#include <cms_host.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Exercises the data-model store on an mdm.conf under the temporary root, from creation and
// parsing to replacement and failed writes, along with the configuration lock and the commands run
// through the shell. The usual path is to write the file, call cmsMdm_init, hold the lock around
// cmsObj_get or cmsObj_set, and free the object afterwards. Log lines are captured during each
// test, so a test can also check that a call warned or stayed quiet. The lock test starts a second
// program, which inherits this process's environment.
extern char **environ;

namespace
{

// The log lines of the test, each as "func: text".
std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    for (const test_log::log_line &l : test_log::captured())
        lines.push_back(l.func + ": " + l.text);
    return lines;
}

class Mdm : public TempRoot
{
  protected:
    SINT32 shm = 0;
    void SetUp() override
    {
        TempRoot::SetUp();
        test_log::start();
    }
    void TearDown() override
    {
        // The store is closed first, while the log capture and the directory are still there. This
        // also runs after tests that have already closed the store or never opened it, so cleanup
        // must accept that.
        cmsMdm_cleanup();
        test_log::stop();
        TempRoot::TearDown();
    }
    std::string file() const { return path("/data/mdm.conf"); }
    std::string read(const std::string &p) const
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string &text) const
    {
        // ASSERT_EQ needs a function that returns void, and a failure leaves only this helper, not
        // the calling test.
        ASSERT_EQ(std::system(("mkdir -p " + path("/data")).c_str()), 0);
        std::ofstream(file()) << text;
    }
    // The caller owns the result and releases it with cmsObj_free. The lock covers only the fetch,
    // so a later cmsObj_set must take it again. The EXPECT checks do not stop the test, hence
    // callers test for nullptr before using the object.
    AutoUpgradeCfgObject *get_cfg()
    {
        void *obj = nullptr;
        EXPECT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 5000), CMSRET_SUCCESS);
        EXPECT_EQ(cmsObj_get(MDMOID_AUTO_UPGRADE_CFG, nullptr, 0, &obj), CMSRET_SUCCESS);
        cmsLck_releaseLockTraced("test");
        return static_cast<AutoUpgradeCfgObject *>(obj);
    }
};

TEST_F(Mdm, MissingFileIsCreatedWithTheDocumentedDefaults)
{
    ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shm), CMSRET_SUCCESS);
    EXPECT_EQ(shm, 0);
    std::string text = read(file());
    // The leading newline ties the match to the start of a line, so a longer key with the same
    // ending cannot satisfy it.
    EXPECT_NE(text.find("\nautoUpgrade.dlPolicyDuration=120\n"), std::string::npos) << text;

    AutoUpgradeCfgObject *cfg = get_cfg();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->_oid, MDMOID_AUTO_UPGRADE_CFG);
    EXPECT_EQ(cfg->autoEnable, 1);
    EXPECT_EQ(cfg->onlineEnable, 0);
    EXPECT_STREQ(cfg->policyUrl, "http://127.0.0.1:8080/upgrade");
    EXPECT_EQ(cfg->dlPolicyHour, 2u);
    EXPECT_EQ(cfg->checkDuration, 120u);
    EXPECT_STREQ(cfg->logLevel, "Error");
    EXPECT_STREQ(cfg->caBundle, "/etc/ssl/certs/ca-certificates.crt");
    // cmsObj_free takes the address of a `void *` and clears that pointer. `cfg` itself is not
    // cleared and must not be used afterwards.
    void *p = cfg;
    cmsObj_free(&p);
    EXPECT_EQ(p, nullptr);

    void *info = nullptr, *tm = nullptr;
    ASSERT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 5000), CMSRET_SUCCESS);
    ASSERT_EQ(cmsObj_get(MDMOID_DEV2_DEVICE_INFO, nullptr, 0, &info), CMSRET_SUCCESS);
    ASSERT_EQ(cmsObj_get(MDMOID_DEV2_TIME, nullptr, 0, &tm), CMSRET_SUCCESS);
    EXPECT_EQ(cmsObj_get(1234, nullptr, 0, &p), CMSRET_OBJECT_NOT_FOUND);
    cmsLck_releaseLockTraced("test");
    EXPECT_STREQ(static_cast<Dev2DeviceInfoObject *>(info)->modelName, "HOSTGW");
    EXPECT_STREQ(static_cast<Dev2TimeObject *>(tm)->status, "Synchronized");
    cmsObj_free(&info);
    cmsObj_free(&tm);

    // Starting from 7 shows that the default 0 was really stored by the call.
    UINT16 region = 7;
    EXPECT_EQ(devCtl_getRegionCode(&region), CMSRET_SUCCESS);
    EXPECT_EQ(region, 0);
    UINT8 mac[6];
    ASSERT_EQ(devCtl_getBaseMacAddress(mac), CMSRET_SUCCESS);
    EXPECT_EQ(mac[0], 0x02);
    EXPECT_EQ(mac[5], 0x01);
    EXPECT_STREQ(rg_getUpgradePolicyURL(), "http://127.0.0.1:8080/upgrade");
    // A fetch without the lock would log a warning, so an empty log also confirms that the gets
    // above ran under it.
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
}

TEST_F(Mdm, ValuesWrittenToTheFileAreSeenAndMissingKeysGetDefaults)
{
    write("# set by the test\n"
          "autoUpgrade.autoEnable=0\n"
          "autoUpgrade.policyUrl=http://10.0.0.1/p/policy.conf\n"
          "deviceInfo.modelName=  spaced model \n"
          "device.regionCode=0x4300\n"
          "device.baseMac=00:1A:2b:3c:4d:5e\n"
          "custom.key=kept\n");
    ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shm), CMSRET_SUCCESS);
    AutoUpgradeCfgObject *cfg = get_cfg();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->autoEnable, 0);
    EXPECT_EQ(cfg->forceUpEnable, 1); // added default
    EXPECT_STREQ(cfg->policyUrl, "http://10.0.0.1/p/policy.conf");
    void *p = cfg;
    cmsObj_free(&p);

    UINT16 region = 0;
    EXPECT_EQ(devCtl_getRegionCode(&region), CMSRET_SUCCESS);
    // The 0x prefix is honoured, so the text 0x4300 is read as hexadecimal.
    EXPECT_EQ(region, 0x4300);
    UINT8 mac[6];
    ASSERT_EQ(devCtl_getBaseMacAddress(mac), CMSRET_SUCCESS);
    EXPECT_EQ(mac[1], 0x1A);
    EXPECT_EQ(mac[5], 0x5E);

    // A value keeps its blanks; a file edited while running is read again.
    std::string text = read(file());
    EXPECT_NE(text.find("deviceInfo.modelName=  spaced model \n"), std::string::npos);
    EXPECT_NE(text.find("custom.key=kept\n"), std::string::npos);
    // The key now stands twice in the file, first as 0x4300 and last as empty. `region` staying 9
    // shows that the last line counts and that the file is read again without a new init.
    std::ofstream(file(), std::ios::app) << "device.regionCode=\n";
    region = 9;
    EXPECT_EQ(devCtl_getRegionCode(&region), CMSRET_SUCCESS);
    EXPECT_EQ(region, 9); // no code: left as it was
}

TEST_F(Mdm, BrokenFilesAreRefused)
{
    // A line without a key or an equals sign fails init itself. A well-formed line with a bad
    // value passes init and fails only when the object is fetched: 300 exceeds the 255 an 8-bit
    // field can hold, -1 is negative, and "two" is not a number.
    struct Case {
        const char *text;
        bool init_ok;
    } cases[] = {
        {"autoUpgrade.autoEnable=1\nno equals sign here\n", false},
        {"=value without key\n", false},
        {"autoUpgrade.autoEnable=300\n", true}, // 8-bit field
        {"autoUpgrade.checkHour=-1\n", true},
        {"autoUpgrade.dlPolicyHour=two\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shm) == CMSRET_SUCCESS, c.init_ok);
        if (!c.init_ok)
            continue;
        // A non-null start value makes the nullptr check below meaningful: the failed get must
        // clear the pointer.
        void *obj = reinterpret_cast<void *>(1);
        ASSERT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 5000), CMSRET_SUCCESS);
        EXPECT_NE(cmsObj_get(MDMOID_AUTO_UPGRADE_CFG, nullptr, 0, &obj), CMSRET_SUCCESS);
        cmsLck_releaseLockTraced("test");
        EXPECT_EQ(obj, nullptr);
        // Close the store so that the next case is parsed by a fresh init.
        cmsMdm_cleanup();
    }
}

TEST_F(Mdm, SetAndSavePersistByReplacingTheFileWhole)
{
    write("custom.key=kept\n");
    ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shm), CMSRET_SUCCESS);
    std::string before = read(file());
    // A reader that opened the old file keeps seeing it whole: the new one is renamed over it.
    int old_fd = open(file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);

    AutoUpgradeCfgObject *cfg = get_cfg();
    ASSERT_NE(cfg, nullptr);
    cfg->checkHour = 23;
    cfg->webAutoEnable = 0;
    // cmsObj_free will later release this string with the object, so the old one is freed here and
    // the new one must come from the same allocator.
    cmsMem_free(cfg->logLevel);
    cfg->logLevel = cmsMem_strdupFlags("Debug\nautoUpgrade.autoEnable=0", mdmLibCtx.allocFlags);
    ASSERT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 5000), CMSRET_SUCCESS);
    EXPECT_EQ(cmsObj_set(cfg, nullptr), CMSRET_SUCCESS);
    EXPECT_EQ(cmsMgm_saveConfigToFlash(), CMSRET_SUCCESS);
    cmsLck_releaseLockTraced("test");
    void *p = cfg;
    cmsObj_free(&p);

    char buf[8192];
    // The descriptor still refers to the old file after the rename. Had the store written in
    // place, this read would return the new text.
    ssize_t n = pread(old_fd, buf, sizeof buf, 0);
    close(old_fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), before);

    std::string after = read(file());
    EXPECT_NE(after.find("\nautoUpgrade.checkHour=23\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\nautoUpgrade.webAutoEnable=0\n"), std::string::npos);
    EXPECT_NE(after.find("custom.key=kept\n"), std::string::npos);
    // A line break inside a text cannot forge a second key.
    EXPECT_EQ(after.find("\nautoUpgrade.autoEnable=0\n"), std::string::npos);
    // The test never changed autoEnable, so its default of 1 must still be there.
    EXPECT_NE(after.find("\nautoUpgrade.autoEnable=1\n"), std::string::npos);
    // grep exits with 0 when it finds a name, so false means that no temporary file was left
    // behind.
    EXPECT_EQ(std::system(("ls " + path("/data") + " | grep -q tmp").c_str()) == 0, false);

    cfg = get_cfg();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->checkHour, 23u);
    p = cfg;
    cmsObj_free(&p);
}

TEST_F(Mdm, FailedStoreLeavesTheOldFile)
{
    ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shm), CMSRET_SUCCESS);
    std::string before = read(file());
    AutoUpgradeCfgObject *cfg = get_cfg();
    ASSERT_NE(cfg, nullptr);
    cfg->checkHour = 5;
    // The temporary file cannot be created: a directory stands in its way.
    std::string tmp = file() + ".tmp." + std::to_string(getpid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ASSERT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 5000), CMSRET_SUCCESS);
    // The error appears at cmsObj_set, so that call already writes the file, before any save.
    EXPECT_NE(cmsObj_set(cfg, nullptr), CMSRET_SUCCESS);
    cmsLck_releaseLockTraced("test");
    void *p = cfg;
    cmsObj_free(&p);
    EXPECT_EQ(read(file()), before);
}

TEST_F(Mdm, LockHeldByAnotherProcessTimesOutThenIsFree)
{
    // Another process holds the lock for 2 s: smdctl hold-lock prints "locked" once it has it.
    const char *bin = std::getenv("GW_BIN");
    ASSERT_NE(bin, nullptr);
    std::string smdctl = std::string(bin) + "/smdctl";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec, but the copy made on descriptor 1 is not, so the child
    // keeps just its standard output.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char *argv[] = {const_cast<char *>("smdctl"), const_cast<char *>("hold-lock"),
                    const_cast<char *>("2"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, smdctl.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a child that dies early gives end of file below instead
    // of a read that hangs.
    close(out[1]);
    char buf[16] = {0};
    // Blocks until the child reports the lock as taken, so the timed attempt cannot come too
    // early. The `::` is needed because the fixture's own read hides the system call.
    ASSERT_EQ(::read(out[0], buf, 7), 7);
    close(out[0]);
    ASSERT_STREQ(buf, "locked\n");

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(cmsLck_acquireLockWithTimeoutTraced("waiter", 300), CMSRET_TIMED_OUT);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative: from 10.9 s to 11.2 s it gives 1000 - 700 = 300 ms.
    long waited = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    EXPECT_GE(waited, 300); // it waited its limit before giving up

    cmsLck_dumpInfo();
    ASSERT_FALSE(log_lines().empty());
    // The newest line is the dump, and it must name the holder in the other process.
    EXPECT_NE(log_lines().back().find("func=smdctl"), std::string::npos) << log_lines().back();

    // Waits for the holder to let go, within the 5000 ms limit.
    EXPECT_EQ(cmsLck_acquireLockWithTimeoutTraced("waiter", 5000), CMSRET_SUCCESS);
    cmsLck_releaseLockTraced("waiter");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Mdm, StoreNeedsInitAndObjectsNeedTheLock)
{
    void *obj = nullptr;
    EXPECT_NE(cmsObj_get(MDMOID_AUTO_UPGRADE_CFG, nullptr, 0, &obj), CMSRET_SUCCESS);
    ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shm), CMSRET_SUCCESS);
    // Drop what init may have logged, so that the count below covers the get alone.
    test_log::captured().clear();
    // The lock is not enforced here: the get succeeds without it and leaves one warning.
    ASSERT_EQ(cmsObj_get(MDMOID_AUTO_UPGRADE_CFG, nullptr, 0, &obj), CMSRET_SUCCESS);
    cmsObj_free(&obj);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("without the configuration lock"), std::string::npos);

    // Not recursive: a second take in the same process fails after its limit.
    ASSERT_EQ(cmsLck_acquireLockWithTimeoutTraced("outer", 5000), CMSRET_SUCCESS);
    EXPECT_EQ(cmsLck_acquireLockWithTimeoutTraced("inner", 50), CMSRET_TIMED_OUT);
    cmsLck_releaseLockTraced("outer");
}

} // namespace

namespace
{

TEST_F(Mdm, CrondRestartRunsTheConfiguredCommandThroughTheShell)
{
    std::string marker = path("/crond-restarted");
    rut_hg_restart_crond(); // no file, no command: nothing runs
    write("system.crondRestart=\n");
    rut_hg_restart_crond();
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // The semicolon, quotes and redirections need a shell. Because >> appends, exactly two lines
    // also prove that the command ran once.
    write("system.crondRestart=echo restarted >>'" + marker + "'; echo again >>'" + marker + "'\n");
    rut_hg_restart_crond();
    EXPECT_EQ(read(marker), "restarted\nagain\n");

    // rut_doSystemAction waits for the shell; a trailing "&" leaves the command running.
    rut_doSystemAction("TEST", ("printf 'a b' >'" + marker + "'").c_str());
    // Reading straight after the call works only because it returns after the shell has ended; the
    // single > replaced the two earlier lines.
    EXPECT_EQ(read(marker), "a b");
}

} // namespace
