// System actions of the host platform: shell commands and the crond restart.
#include "cms_internal.h"

#include <cerrno>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace
{
// Runs `cmd` with /bin/sh -c and waits for the shell (a command ending in "&" returns at once).
// posix_spawn rather than fork: no copy of the daemon's memory, and it also works where a
// forked child of a dynamically linked program cannot run (32-bit ARM under qemu-user).
int run_shell(const char *cmd)
{
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

extern "C" {

void rut_doSystemAction(const char *label, const char *cmd)
{
    if (cmd == nullptr || cmd[0] == '\0')
        return;
    log_log(LOG_LEVEL_DEBUG, __func__, __LINE__, "%s: %s", label != nullptr ? label : "", cmd);
    int rc = run_shell(cmd);
    if (rc != 0)
        log_log(LOG_LEVEL_DEBUG, __func__, __LINE__, "%s: exit status %d", label, rc);
}

void rut_hg_restart_crond(void)
{
    std::string cmd = cms::mdm_value("system.crondRestart", "");
    rut_doSystemAction("rut_hg_restart_crond", cmd.c_str());
}

} // extern "C"
