// Log line format and level filter; NULL-tolerant string helpers.
#include "cms_internal.h"
#include "temp_root.h"

#include <cms_host.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Checks what logging writes to standard error, its level filter and its hook, and how string and
// memory helpers treat NULL and short buffers. The Log tests run a lambda while descriptor 2
// points at a file under the temporary root, then compare the captured text. Level and hook
// outlive a test, so the tests that change them put them back before they end.
class Log : public TempRoot
{
  protected:
    // Runs `fn` with standard error sent to a file and returns what it wrote.
    template <typename F> std::string stderr_of(F fn)
    {
        std::string file = path("/stderr.txt");
        // Text buffered earlier must go to the old target, or it would turn up in the captured
        // output.
        std::fflush(stderr);
        int saved = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, 2);
        close(fd);
        fn();
        // Flush before descriptor 2 is put back, or late output of `fn` would miss the file.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string out;
        cms::read_file(file, out);
        return out;
    }
};

TEST_F(Log, OneLineWithNameLevelFunctionAndLineFilteredByLevel)
{
    cmsLog_initWithName(EID_TARNEL, "tarnel");
    EXPECT_EQ(cmsLog_getLevel(), LOG_LEVEL_ERR);
    // The filter starts at Error, so fn_b is dropped. Debug lets fn_c through; Notice passes fn_d
    // and drops fn_e. After cleanup an error is still written, with the name kept.
    std::string out = stderr_of([] {
        log_log(LOG_LEVEL_ERR, "fn_a", 12, "value %d\n", 5); // no doubled newline
        log_log(LOG_LEVEL_DEBUG, "fn_b", 13, "hidden");
        cmsLog_setLevel(LOG_LEVEL_DEBUG);
        log_log(LOG_LEVEL_DEBUG, "fn_c", 14, "shown %s", "now");
        cmsLog_setLevel(LOG_LEVEL_NOTICE);
        log_log(LOG_LEVEL_NOTICE, "fn_d", 15, "notice");
        log_log(LOG_LEVEL_DEBUG, "fn_e", 16, "hidden again");
        cmsLog_cleanup();
        log_log(LOG_LEVEL_ERR, "fn_f", 17, "after cleanup");
    });
    EXPECT_EQ(out, "tarnel[Error] fn_a:12: value 5\n"
                   "tarnel[Debug] fn_c:14: shown now\n"
                   "tarnel[Notice] fn_d:15: notice\n"
                   "tarnel[Error] fn_f:17: after cleanup\n");
    cmsLog_setLevel(LOG_LEVEL_ERR);
}

TEST_F(Log, StartLevelComesFromTheDataModelFile)
{
    // The file must exist before cmsLog_initWithName, which takes the level from it.
    ASSERT_EQ(std::system(("mkdir -p " + path("/data") + " && echo log.level=debug >" +
                           path("/data/mdm.conf"))
                              .c_str()),
              0);
    cmsLog_initWithName(EID_TARNEL, "tarnel");
    EXPECT_EQ(cmsLog_getLevel(), LOG_LEVEL_DEBUG);
    cmsLog_setLevel(LOG_LEVEL_ERR);
}

TEST(LogLevel, NamesInAnyCase)
{
    // Case is ignored but the whole word must match: "Debugging" falls back to Error, as do empty
    // and NULL names.
    struct {
        const char *name;
        CmsLogLevel want;
    } cases[] = {{"Error", LOG_LEVEL_ERR},   {"NOTICE", LOG_LEVEL_NOTICE},
                 {"debug", LOG_LEVEL_DEBUG}, {"Debugging", LOG_LEVEL_ERR},
                 {"", LOG_LEVEL_ERR},        {nullptr, LOG_LEVEL_ERR}};
    for (const auto &c : cases)
        EXPECT_EQ(cmsUtl_logLevelStringToEnum(c.name), c.want) << (c.name ? c.name : "NULL");
}

TEST(LogHook, ReceivesTheFormattedText)
{
    // Static, so that the lambda can reach it without a capture.
    static std::string got;
    cmsLog_setHook([](CmsLogLevel level, const char *func, const char *text) {
        got = std::to_string(level) + " " + func + " " + text;
    });
    log_log(LOG_LEVEL_ERR, "caller", 1, "ret=%d\n", 9002);
    cmsLog_setHook(nullptr);
    // The hook gets the level as a number and the text with its newline, but no program name or
    // line number.
    EXPECT_EQ(got, "3 caller ret=9002\n");
}

TEST(Strings, NullTolerantAndCutToTheBuffer)
{
    // Six bytes hold five characters and the terminator, so "abcdefgh" is cut to "abcde".
    char buf[6];
    cmsUtl_strncpy(buf, "abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    cmsUtl_strncpy(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    cmsUtl_strncpy(buf, nullptr, sizeof buf);
    EXPECT_STREQ(buf, "");
    cmsUtl_strcpy(buf, nullptr);
    EXPECT_STREQ(buf, "");

    // NULL compares like an empty string: equal to "" and less than "a".
    EXPECT_EQ(cmsUtl_strcmp(nullptr, ""), 0);
    EXPECT_LT(cmsUtl_strcmp(nullptr, "a"), 0);
    EXPECT_EQ(cmsUtl_strncmp("abcX", "abcY", 3), 0);
    EXPECT_NE(cmsUtl_strncmp("abcX", "abcY", 4), 0);
    EXPECT_EQ(cmsUtl_strstr(nullptr, "a"), nullptr);
    EXPECT_STREQ(cmsUtl_strstr("xpolicy.conf", "policy"), "policy.conf");
    EXPECT_EQ(cmsUtl_strlen(nullptr), 0);
    EXPECT_EQ(cmsUtl_strlen("abc"), 3);

    char *d = cmsMem_strdupFlags("text", mdmLibCtx.allocFlags);
    EXPECT_STREQ(d, "text");
    cmsMem_free(d);
    EXPECT_EQ(cmsMem_strdup(nullptr), nullptr);
    auto *z = static_cast<unsigned char *>(cmsMem_alloc(64, ALLOC_ZEROIZE));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(z[i], 0);
    cmsMem_free(z);
}

} // namespace
