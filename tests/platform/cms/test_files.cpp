// Files the platform replaces whole: a flash write killed at chosen moments leaves the old
// image intact, and the temporary files of dead writers are removed at the next start-up.
#include "cms_internal.h"
#include "temp_root.h"

#include <cms_host.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char **environ;

namespace
{

class Files : public TempRoot
{
  protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        ASSERT_EQ(mkdir(path("/data").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("/var").c_str(), 0755), 0);
    }

    // A host image of `mib` MiB with `version`, written to `file` under the root.
    void make_image(const char *file, UINT32 mib, const char *version)
    {
        std::string payload(mib * 1024u * 1024u, '\0');
        for (size_t i = 0; i < payload.size(); i += 4096)
            payload[i] = static_cast<char>(i / 4096);
        UINT32 len = 0;
        char *img = cmsImg_buildHostImage(payload.data(), static_cast<UINT32>(payload.size()),
                                          version, &len);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(cms::write_file_atomic(path(file), img, len, 0644), 0);
        cmsMem_free(img);
    }

    pid_t spawn(const char *prog, std::initializer_list<const char *> args)
    {
        const char *bin = std::getenv("GW_BIN");
        EXPECT_NE(bin, nullptr);
        std::string exe = std::string(bin != nullptr ? bin : ".") + "/" + prog;
        std::vector<char *> argv{const_cast<char *>(prog)};
        for (const char *a : args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, path("/child.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    static int wait_status(pid_t pid)
    {
        int st = 0;
        waitpid(pid, &st, 0);
        return st;
    }

    off_t size_of(const std::string &p) const
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // The version of the intact image in the flash, or "invalid".
    std::string flash_version() const
    {
        std::string data;
        if (cms::read_file(path(CMS_FLASH_FILE), data) != 0)
            return "none";
        if (cmsImg_validateImage(data.data(), static_cast<UINT32>(data.size()), nullptr) !=
            CMS_IMAGE_FORMAT_FLASH)
            return "invalid";
        return std::string(data.data() + 12);
    }

    std::vector<std::string> temps() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(path("/data").c_str());
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
            if (std::strstr(e->d_name, ".tmp.") != nullptr)
                out.push_back(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        return out;
    }
};

// The flash write of a 32 MiB image is killed once its temporary file exists, a quarter and
// three quarters into the write; the platform then starts again (a daemon attaching to the
// data model, or smd).
TEST_F(Files, FlashWriteKilledMidwayKeepsTheOldImage)
{
    ASSERT_NO_FATAL_FAILURE(make_image("/data/flash.img", 1, "old-1"));
    ASSERT_NO_FATAL_FAILURE(make_image("/new.img", 32, "new-2"));
    const off_t total = size_of(path("/new.img"));
    const struct {
        const char *moment;
        off_t at;
        bool smd_restart;
    } cases[] = {
        {"temporary file created", 0, false},
        {"a quarter written", total / 4, true},
        {"three quarters written", total / 4 * 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.moment);
        // A busy machine may let a write run to its end between two looks: then the old image
        // is put back and the write tried again.
        bool killed = false;
        int st = 0;
        for (int attempt = 0; attempt < 20 && !killed; attempt++) {
            pid_t writer = spawn("gwimage", {"--flash", path("/new.img").c_str()});
            const std::string tmp = path("/data/flash.img.tmp.") + std::to_string(writer);
            for (int i = 0; i < 20000 && waitpid(writer, nullptr, WNOHANG) == 0; i++) {
                if (size_of(tmp) >= c.at && size_of(tmp) < total) {
                    kill(writer, SIGKILL);
                    killed = true;
                    break;
                }
                usleep(500);
            }
            st = wait_status(writer);
            if (!killed) {
                ASSERT_NO_FATAL_FAILURE(make_image("/data/flash.img", 1, "old-1"));
            }
        }
        ASSERT_TRUE(killed && WIFSIGNALED(st)) << "every write ended before the chosen moment";
        EXPECT_EQ(flash_version(), "old-1");
        EXPECT_EQ(temps().size(), 1u);

        if (c.smd_restart) {
            pid_t smd = spawn("smd", {});
            for (int i = 0; i < 400 && access(path(CMS_SMD_SOCKET).c_str(), F_OK) != 0; i++)
                usleep(10000);
            kill(smd, SIGTERM);
            wait_status(smd);
        } else {
            ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, nullptr), CMSRET_SUCCESS);
            cmsMdm_cleanup();
        }
        EXPECT_TRUE(temps().empty()) << temps()[0];
        EXPECT_EQ(flash_version(), "old-1");
    }
    pid_t writer = spawn("gwimage", {"--flash", path("/new.img").c_str()});
    const int st = wait_status(writer);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(flash_version(), "new-2");
    EXPECT_TRUE(temps().empty());
}

// A half-written data model left by a dead writer goes; a live writer's file stays.
TEST_F(Files, StaleDataModelTempRemovedLiveOneKept)
{
    pid_t dead = spawn("gwimage", {});
    wait_status(dead);
    const std::string stale = path("/data/mdm.conf.tmp.") + std::to_string(dead);
    const std::string live = path("/data/mdm.conf.tmp.") + std::to_string(getppid());
    ASSERT_EQ(cms::write_file_atomic(stale, std::string("log.level=Er"), 0644), 0);
    ASSERT_EQ(cms::write_file_atomic(live, std::string("log.level=Er"), 0644), 0);
    ASSERT_EQ(cmsMdm_init(EID_TARNEL, nullptr, nullptr), CMSRET_SUCCESS);
    cmsMdm_cleanup();
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    EXPECT_EQ(cms::mdm_value("log.level", "missing"), "Error");
}

} // namespace
