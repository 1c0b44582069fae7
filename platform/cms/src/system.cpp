// System actions of the host platform: shell commands and the crond restart.
#include "cms_internal.h"

#include <cerrno>

#include <sys/wait.h>

namespace {
// Runs `cmd` with /bin/sh -c and waits for the shell (a command ending in "&" returns at once).
int run_shell(const char *cmd)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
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
