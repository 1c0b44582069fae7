// Platform log: one line per call on standard error, "NAME[LEVEL] FUNC:LINE: MESSAGE".
#include "cms_internal.h"

#include <cms_host.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{
char g_app_name[32] = "cms";
CmsLogLevel g_level = LOG_LEVEL_ERR;
CmsLogHook g_hook = nullptr;

const char *level_name(CmsLogLevel level)
{
    switch (level) {
    case LOG_LEVEL_ERR:
        return "Error";
    case LOG_LEVEL_NOTICE:
        return "Notice";
    case LOG_LEVEL_DEBUG:
        return "Debug";
    }
    return "?";
}
} // namespace

extern "C" {

void cmsLog_initWithName(CmsEntityId eid, const char *appName)
{
    (void)eid;
    cmsUtl_strncpy(g_app_name, appName != nullptr ? appName : "cms", sizeof g_app_name);
    // The level a program starts with comes from the data model; the program may change it.
    std::string lvl = cms::mdm_value("log.level", "Error");
    g_level = cmsUtl_logLevelStringToEnum(lvl.c_str());
}

void cmsLog_setLevel(CmsLogLevel level)
{
    g_level = level;
}

CmsLogLevel cmsLog_getLevel(void)
{
    return g_level;
}

// The log is standard error, which stays open: lines logged after cleanup still appear.
void cmsLog_cleanup(void)
{
    std::fflush(stderr);
}

CmsLogLevel cmsUtl_logLevelStringToEnum(const char *logLevel)
{
    if (logLevel == nullptr)
        return LOG_LEVEL_ERR;
    if (strcasecmp(logLevel, "Notice") == 0)
        return LOG_LEVEL_NOTICE;
    if (strcasecmp(logLevel, "Debug") == 0)
        return LOG_LEVEL_DEBUG;
    return LOG_LEVEL_ERR;
}

void log_log(CmsLogLevel level, const char *func, UINT32 lineNum, const char *fmt, ...)
{
    // Errors always pass; other levels only up to the level set.
    if (level != LOG_LEVEL_ERR && static_cast<int>(level) > static_cast<int>(g_level))
        return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (g_hook != nullptr) {
        g_hook(level, func != nullptr ? func : "", text);
        return;
    }
    size_t len = std::strlen(text);
    const char *nl = (len > 0 && text[len - 1] == '\n') ? "" : "\n";
    std::fprintf(stderr, "%s[%s] %s:%u: %s%s", g_app_name, level_name(level),
                 func != nullptr ? func : "", static_cast<unsigned>(lineNum), text, nl);
    std::fflush(stderr);
}

void cmsLog_setHook(CmsLogHook hook)
{
    g_hook = hook;
}

} // extern "C"
