// The configuration lock: an flock on a file under the root, so it holds across processes.
#include "cms_internal.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>

namespace
{
// Serialises configuration access between processes: acquiring opens the lock file, polls flock
// until it succeeds or time runs out, and keeps the descriptor in g_lock_fd, which is all that
// says this process holds the lock. The holder's name goes into the file for other processes and
// into g_holder for this one, and serves messages only. A successful acquire must be paired with a
// release, which clears both records.
int g_lock_fd = -1;
char g_holder[64];

uint64_t real_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Call with the flock held. Emptying the file first keeps the tail of a longer earlier record from
// surviving.
void record_holder(int fd, const char *func)
{
    char line[128];
    int n = std::snprintf(line, sizeof line, "pid=%d func=%s\n", static_cast<int>(getpid()), func);
    if (ftruncate(fd, 0) == 0 && n > 0)
        (void)!pwrite(fd, line, static_cast<size_t>(n), 0);
}
} // namespace

namespace cms
{
bool lock_held()
{
    return g_lock_fd >= 0;
}
} // namespace cms

extern "C" {

CmsRet cmsLck_acquireLockWithTimeoutTraced(const char *callerFuncName, UINT32 timeoutMs)
{
    const char *func = callerFuncName != nullptr ? callerFuncName : "?";
    if (g_lock_fd >= 0) {
        // Not recursive: a second take in the same process waits like any other and fails.
        log_log(LOG_LEVEL_ERR, __func__, __LINE__, "%s: lock already held by %s", func, g_holder);
    }
    std::string path = cms::root_path(CMS_MDM_LOCK);
    if (cms::make_parent_dirs(path) != 0)
        return CMSRET_INTERNAL_ERROR;
    // No O_TRUNC: the file is opened before the lock is won, and truncating would erase the
    // current holder's record. O_CLOEXEC keeps a program started by exec from inheriting the lock.
    cms::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0)
        return CMSRET_INTERNAL_ERROR;
    uint64_t deadline = real_now_ns() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    while (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return CMSRET_INTERNAL_ERROR;
        // Checked only after a failed try, so a timeout of 0 still gets one attempt; 25 ms gives
        // tries at about 0, 10, 20 and 30 ms.
        if (real_now_ns() >= deadline)
            return CMSRET_TIMED_OUT;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    record_holder(fd.fd, func);
    cmsUtl_strncpy(g_holder, func, sizeof g_holder);
    g_lock_fd = fd.release();
    return CMSRET_SUCCESS;
}

void cmsLck_releaseLockTraced(const char *callerFuncName)
{
    if (g_lock_fd < 0) {
        log_log(LOG_LEVEL_ERR, __func__, __LINE__, "%s: lock is not held",
                callerFuncName != nullptr ? callerFuncName : "?");
        return;
    }
    if (cmsUtl_strcmp(callerFuncName, g_holder) != 0) {
        log_log(LOG_LEVEL_ERR, __func__, __LINE__, "%s releases the lock taken by %s",
                callerFuncName != nullptr ? callerFuncName : "?", g_holder);
    }
    (void)!ftruncate(g_lock_fd, 0);
    // Must follow the truncate: once the flock is gone another process may write its own record,
    // which a late truncate would wipe.
    close(g_lock_fd); // drops the flock
    g_lock_fd = -1;
    g_holder[0] = '\0';
}

void cmsLck_dumpInfo(void)
{
    std::string holder;
    cms::read_file(cms::root_path(CMS_MDM_LOCK), holder);
    while (!holder.empty() && holder.back() == '\n')
        holder.pop_back();
    log_log(LOG_LEVEL_ERR, __func__, __LINE__, "lock holder: %s",
            holder.empty() ? "none" : holder.c_str());
}

} // extern "C"
