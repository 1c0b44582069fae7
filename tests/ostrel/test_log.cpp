#include "log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

TEST(LogLabel, FirstNameOfTheSystemTableWins)
{
    struct {
        int priority;
        const char *label;
    } cases[] = {
        {0, "emerg"},      {1, "alert"},       {2, "crit"},       {3, "err"},
        {4, "warn"},       {5, "notice"},      {6, "info"},       {7, "debug"},
        {16, "none"},      {8, "<unknown>"},   {15, "<unknown>"}, {17, "<unknown>"},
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
    struct tm utc {
    };
    utc.tm_year = 2019 - 1900;
    utc.tm_mon = 2;
    utc.tm_mday = 2;
    utc.tm_hour = 8;
    utc.tm_min = 5;
    utc.tm_sec = 3;
    struct timespec when {
    };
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

// Whether `text` starts with a time stamp "YYYY-MM-DD hh:mm:ss.mmm " and returns the rest.
bool strip_stamp(std::string &text)
{
    const std::string shape = "0000-00-00 00:00:00.000 ";
    if (text.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i])
            return false;
    }
    text.erase(0, shape.size());
    return true;
}

TEST(Log, OneRecordPerCallWithoutAddedLineEnd)
{
    std::string text = capture_stderr([] {
        _log(3, "%s(%d): oom", "create_app_list", 42);
        _log(7, "%s: add %s\n", "create_app_list", "foo");
    });
    std::string rest = text;
    ASSERT_TRUE(strip_stamp(rest)) << text;
    const std::string first = "[err] create_app_list(42): oom";
    ASSERT_EQ(rest.compare(0, first.size(), first), 0) << text;
    rest.erase(0, first.size());
    ASSERT_TRUE(strip_stamp(rest)) << text;
    EXPECT_EQ(rest, "[debug] create_app_list: add foo\n");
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
