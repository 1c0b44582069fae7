#pragma once
// The lines the management platform's log received during a test (the upgrade daemon logs
// through it): test_log::start() hooks the log and forgets earlier lines, test_log::stop()
// unhooks it. Each line keeps its level, the function that logged it, its text without the
// trailing line feeds and its text as it was logged.
#include <cms_host.h>

#include <string>
#include <vector>

namespace test_log
{

struct log_line {
    int level;
    std::string func;
    std::string text;
    std::string raw;
};

inline std::vector<log_line> &captured()
{
    static std::vector<log_line> lines;
    return lines;
}

inline void keep(CmsLogLevel level, const char *func, const char *text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    captured().push_back({static_cast<int>(level), func, t, text});
}

inline void start()
{
    captured().clear();
    cmsLog_setHook(keep);
}

inline void stop()
{
    cmsLog_setHook(nullptr);
}

// True when a line at `level` reads exactly `text` (logged by `func`, when given).
inline bool logged(int level, const std::string &text, const char *func = nullptr)
{
    for (const log_line &l : captured()) {
        if (l.level == level && l.text == text && (func == nullptr || l.func == func))
            return true;
    }
    return false;
}

// True when a line, read as "func: text" with the text as logged, holds `fragment`.
inline bool contains(const std::string &fragment)
{
    for (const log_line &l : captured()) {
        if ((l.func + ": " + l.raw).find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

// Every line, for a failure's message.
inline std::string dump()
{
    std::string out;
    for (const log_line &l : captured())
        out += "  [" + std::to_string(l.level) + "] " + l.func + ": " + l.text + "\n";
    return out;
}

} // namespace test_log
