#include "ostrel.h"
#include "log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

TEST(LogLabel, FirstNameOfTheSystemTableWins)
{
    struct {
        int priority;
        const char *label;
    } cases[] = {
        {0, "emerg"}, {1, "alert"},      {2, "crit"},       {3, "err"},
        {4, "warn"},  {5, "notice"},     {6, "info"},       {7, "debug"},
        {16, "none"}, {8, "<unknown>"},  {15, "<unknown>"}, {17, "<unknown>"},
        {-1, "<unknown>"}, {-16, "<unknown>"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(log_priority_label(c.priority), c.label) << "priority " << c.priority;
}

TEST(LogPrefix, LocalTimeWithMilliseconds)
{
    const char *old_tz = std::getenv("TZ");
    std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "CET-1", 1); // one hour east of UTC, no daylight saving
    tzset();
    struct tm utc {};
    utc.tm_year = 2019 - 1900;
    utc.tm_mon = 2;
    utc.tm_mday = 2;
    utc.tm_hour = 8;
    utc.tm_min = 5;
    utc.tm_sec = 3;
    struct timespec when {};
    when.tv_sec = timegm(&utc);
    when.tv_nsec = 7999999; // milliseconds are cut, not rounded
    char out[96];
    log_format_prefix(out, sizeof out, when, 4);
    EXPECT_STREQ(out, "2019-03-02 09:05:03.007 [warn] ");
    if (old_tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Runs `emit` with standard error sent to a file and returns what it wrote.
template <typename F> std::string capture_stderr(F emit)
{
    char path[] = "/tmp/ostrel-log-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    emit();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[512];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

TEST(Log, OneRecordPerCallWithoutAddedLineEnd)
{
    std::string text = capture_stderr([] {
        _log(3, "%s(%d): oom", "create_app_list", 42);
        _log(7, "%s: add %s\n", "create_app_list", "foo");
    });
    std::regex record("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[err\\] "
                      "create_app_list\\(42\\): oom"
                      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[debug\\] "
                      "create_app_list: add foo\n");
    EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST(Log, PercentMShowsTheCallersErrno)
{
    std::string text = capture_stderr([] {
        errno = ENOENT;
        _log(7, "%s: open failed %m\n", "update_pkg_control");
    });
    EXPECT_NE(text.find("[debug] update_pkg_control: open failed No such file or directory\n"),
              std::string::npos)
        << text;
}

} // namespace
