#pragma once
// A fresh gateway root with the host data model for the configuration and decision tests, and
// the log lines the daemon wrote during a test.
#include "log_capture.h"
#include "paths.h"
#include "tarnel.h"
#include "tarnel_state.h"
#include "temp_root.h"

#include <cms_host.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace decision_test
{

using test_log::captured;
using test_log::log_line;
using test_log::logged;
inline std::string dump_log()
{
    return test_log::dump();
}

// A policy section that offers version 1235 to the test device (model GWTEST1, board BRD-7);
// tests add their reboot type and other keys.
inline std::string offer_policy(const char *more)
{
    return std::string("[GWTEST1]\n"
                       "BOARDID=BRD-7\n"
                       "VERCHECK=Y\n"
                       "FWINVER=1235\n"
                       "FWCSVER=CS-1.2.35\n"
                       "FWURL=http://127.0.0.1:1/fw.img\n") +
           more;
}

// Local time text "YYYY-MM-DD hh:mm:ss" as a moment.
inline time_t at(const char *text)
{
    struct tm t = {};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
    t.tm_isdst = -1;
    return mktime(&t);
}

// True when `handler` has a pending timer; its remaining milliseconds go to `ms`.
inline bool pending(CmsEventHandler handler, UINT32 *ms = nullptr)
{
    UINT32 left = 0;
    bool found = cmsTmr_getTimeRemaining(tmrHandle, handler, nullptr, &left) == CMSRET_SUCCESS;
    if (ms != nullptr)
        *ms = left;
    return found;
}

// The data-model values every test starts from; a test overrides single keys.
inline std::map<std::string, std::string> default_mdm()
{
    return {
        {"log.level", "Debug"},
        {"device.regionCode", "0"},
        {"device.baseMac", "00:11:22:33:44:55"},
        {"device.defaultPolicyUrl", "http://127.0.0.1:8080/upgrade"},
        {"system.crondRestart", ""},
        {"autoUpgrade.autoEnable", "1"},
        {"autoUpgrade.forceUpEnable", "1"},
        {"autoUpgrade.webAutoEnable", "0"},
        {"autoUpgrade.onlineEnable", "0"},
        {"autoUpgrade.policyUrl", "http://127.0.0.1:8080/upgrade"},
        {"autoUpgrade.dlPolicyHour", "2"},
        {"autoUpgrade.dlPolicyDuration", "120"},
        {"autoUpgrade.checkHour", "3"},
        {"autoUpgrade.checkDuration", "120"},
        {"autoUpgrade.logLevel", "Debug"},
        {"deviceInfo.modelName", "GWTEST1"},
        {"time.status", "Synchronized"},
    };
}

class GatewayRoot : public TempRoot
{
  protected:
    GatewayRoot() : TempRoot("tarnel-decision-") {}

    std::string old_cwd;

    void SetUp() override
    {
        TempRoot::SetUp();
        make_dirs({"/var", "/etc", "/data", "/proc", "/proc/nvram", "/var/spool", "/var/spool/cron",
                   "/var/spool/cron/crontabs"});
        if (HasFatalFailure())
            return;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        // A command that escaped its quoting would leave its files here.
        ASSERT_EQ(chdir(root.c_str()), 0);
        test_log::start();
        cmsLog_setLevel(LOG_LEVEL_DEBUG);
        ASSERT_EQ(cmsTmr_init(&tmrHandle), CMSRET_SUCCESS);
        reset_tarnel_globals();
    }

    void TearDown() override
    {
        cmsTmr_cleanup(&tmrHandle);
        cmsMdm_cleanup();
        reset_tarnel_globals();
        test_log::stop();
        if (::testing::Test::HasFailure())
            std::cerr << "log of the test:\n" << dump_log();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        TempRoot::TearDown();
    }

    void write_file(const char *p, const std::string &text) const
    {
        std::ofstream f(path(p), std::ios::binary | std::ios::trunc);
        f << text;
    }

    bool exists(const char *p) const { return access(path(p).c_str(), F_OK) == 0; }

    std::string read_file(const char *p) const
    {
        std::ifstream f(path(p), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Writes the data model with the defaults and `overrides`, and opens it.
    void write_mdm(const std::map<std::string, std::string> &overrides = {})
    {
        std::map<std::string, std::string> kv = default_mdm();
        for (const auto &p : overrides)
            kv[p.first] = p.second;
        std::string text;
        for (const auto &p : kv)
            text += p.first + "=" + p.second + "\n";
        write_file("/data/mdm.conf", text);
        ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, &shmId), CMSRET_SUCCESS);
    }

    // The stored configuration object (a copy, freed here).
    AutoUpgradeCfgObject stored_cfg(std::string *url = nullptr)
    {
        AutoUpgradeCfgObject copy{};
        EXPECT_EQ(cmsLck_acquireLockWithTimeoutTraced("test", 5000), CMSRET_SUCCESS);
        InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
        AutoUpgradeCfgObject *obj = nullptr;
        EXPECT_EQ(cmsObj_get(MDMOID_AUTO_UPGRADE_CFG, &iid, 0, reinterpret_cast<void **>(&obj)),
                  CMSRET_SUCCESS);
        cmsLck_releaseLockTraced("test");
        if (obj == nullptr)
            return copy;
        copy = *obj;
        if (url != nullptr)
            *url = obj->policyUrl != nullptr ? obj->policyUrl : "";
        copy.policyUrl = nullptr;
        copy.logLevel = nullptr;
        cmsObj_free(reinterpret_cast<void **>(&obj));
        return copy;
    }

    // Crontab lines (each with its line feed).
    std::vector<std::string> cron_lines() const
    {
        std::vector<std::string> lines;
        std::string text = read_file(TARNEL_CRON_FILE);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            lines.push_back(text.substr(pos, end - pos));
            pos = end;
        }
        return lines;
    }
};

// A gateway root on a clock that reads UTC, for the tests of moments and of their plan: the
// local day and hour of a moment are its UTC ones.
class UtcGatewayRoot : public GatewayRoot
{
  protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        GatewayRoot::SetUp();
    }

    void TearDown() override
    {
        GatewayRoot::TearDown();
        unsetenv("TZ");
        tzset();
    }

    // The plan's start the timetable and the policy check share: the data model written and
    // opened, the automatic upgrade on, the policy download from 02:00, the firmware window
    // 03:00 for 120 minutes, a policy address where nobody listens, the daemon idle. Each test
    // sets the window lengths and delays of its own.
    void start_plan()
    {
        write_mdm();
        g_up_mdm.autoEnable = 1;
        g_up_mdm.dlPolicyHour = 2;
        g_up_mdm.checkHour = 3;
        g_up_mdm.checkDuration = 120;
        snprintf(g_up_mdm.policyUrl, sizeof g_up_mdm.policyUrl, "%s",
                 "http://127.0.0.1:1/ZDF/policy.conf");
        g_up_conf.state = STATE_IDLE;
    }
};

} // namespace decision_test
