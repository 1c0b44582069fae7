// Start-up: packages left in the preinstall directories are installed, then stale copies of
// the registered apps are killed and the enabled ones started.
// 32-bit builds: inode numbers and directory offsets of large file systems.
#define _FILE_OFFSET_BITS 64
#include "preinstall.h"
#include "log.h"
#include "pkg_encode.h"
#include "pkg_fetch.h"
#include "startup_cleanup.h"

#include "holders.h"
#include "install_job.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_check.h"
#include "pkg_control.h"
#include "pkg_helpers.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <syslog.h>

#include <dirent.h>
#include <unistd.h>

namespace
{

// The values that the scan reads from a package's control file. The extraction's directory
// goes with them, unless the install has taken the control file over.
struct preinstall_values {
    char *control = nullptr;
    char *name = nullptr;
    char *version = nullptr;
    char *arch = nullptr;
    ~preinstall_values()
    {
        if (control != nullptr) {
            std::string dir = control;
            size_t slash = dir.rfind('/');
            if (slash != std::string::npos && slash > 0) {
                dir.resize(slash);
                _remove_directory(dir.c_str());
            }
        }
        std::free(control);
        std::free(name);
        std::free(version);
        std::free(arch);
    }
    // The control file's path, which the caller now owns.
    std::string hand_over()
    {
        std::string path = control;
        std::free(control);
        control = nullptr;
        return path;
    }
};

// The scan installs each package to its end before it reads the next one.
void preinstall_done(const job_outcome &out)
{
    (void)out;
}

bool is_package_file(const char *entry)
{
    return std::strlen(entry) > 4 && ends_with(entry, ".ipk");
}

// The consumed directory as the daemon resolves it, with its trailing slash.
std::string consumed_prefix()
{
    return ostrel::root_path(OSTREL_PREINSTALL_DIR) + "/";
}

// Whether the package's version is to replace the installed one. `consumed`: the package comes
// from the directory whose files are used up, where any other version replaces the installed one.
bool wants_install(const char *installed, const char *offered, bool consumed)
{
    int order = preinstall_version_order(installed, offered);
    return consumed ? order != 0 : order > 0;
}

// Installs the package files of one directory. Returns the outcome: 1 when a package was
// installed, 0 when none was, -1 when none was and a path did not fit (or nothing was seen).
int scan_directory(DIR *dir, const char *gw_dir, bool consumed)
{
    int outcome = -1;
    while (struct dirent *ent = readdir(dir)) {
        if (!is_package_file(ent->d_name))
            continue;
        char gw_path[128];
        int n = std::snprintf(gw_path, sizeof gw_path, "%s/%s", gw_dir, ent->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof gw_path) {
            if (outcome <= 0)
                outcome = -1;
            break;
        }
        std::string path = ostrel::root_path(gw_path);
        int installed = install_ipk(path.c_str());
        // An install earlier in the scan still counts when a later file is not installed.
        if (installed == 1 || outcome <= 0)
            outcome = installed;
        if (consumed)
            unlink(path.c_str());
    }
    return outcome;
}

DIR *open_dir(const char *gw_dir)
{
    return opendir(ostrel::root_path(gw_dir).c_str());
}

void rebuild_registry()
{
    release_all_apps();
    create_app_list();
}

// Copies of the registered apps that an earlier daemon left running: the processes that run an
// app's own executable, whatever their name. Other programs are never touched, even when an
// app shares their name.
void kill_stale_apps()
{
    std::vector<std::string> paths;
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        char gw_path[64];
        if (app_exec_path(gw_path, app->name))
            paths.push_back(ostrel::root_path(gw_path));
    }
    kill_processes_running(paths);
}

} // namespace

int preinstall_version_order(const char *installed, const char *offered)
{
    if (installed == nullptr)
        return 1;
    char a[3][8] = {};
    char b[3][8] = {};
    std::sscanf(installed, "%7[^.].%7[^.].%7[^.]", a[0], a[1], a[2]);
    std::sscanf(offered, "%7[^.].%7[^.].%7[^.]", b[0], b[1], b[2]);
    for (int i = 0; i < 3; ++i) {
        int c = std::strcmp(b[i], a[i]);
        if (c != 0)
            return c > 0 ? 1 : -1;
    }
    return 0;
}

int install_ipk(const char *path)
{
    if (path == nullptr)
        return 0;
    bool consumed = starts_with(path, consumed_prefix());
    preinstall_values v;
    char reason[128];
    if (pkg_check_size(path, reason, sizeof reason) != 0)
        return 0;
    v.control = _extract_control_file(path);
    if (v.control == nullptr)
        return 0;
    v.name = control_file_value(v.control, "Package");
    v.version = control_file_value(v.control, "Version");
    v.arch = control_file_value(v.control, "Architecture");
    OLOG_AS(LOG_DEBUG, "install_ipk", "found preinstall ipk: %s/%s/%s\n",
            v.name != nullptr ? v.name : "(null)", v.version != nullptr ? v.version : "(null)",
            v.arch != nullptr ? v.arch : "(null)");
    if (v.arch == nullptr || device_arch == nullptr || std::strcmp(v.arch, device_arch) != 0) {
        OLOG_AS(LOG_WARNING, "install_ipk", "invalid arch: %s, should be %s, cannot install\n",
                v.arch != nullptr ? v.arch : "(null)",
                device_arch != nullptr ? device_arch : "(null)");
        return 0;
    }
    if (v.name == nullptr || v.version == nullptr || !is_plain_name(v.name)) {
        OLOG_AS(LOG_WARNING, "install_ipk", "invalid name/version\n");
        return 0;
    }
    struct app_info *app = find_app_exact(v.name);
    if (app != nullptr && !wants_install(app->version, v.version, consumed))
        return 0;
    OLOG_AS(LOG_DEBUG, "install_ipk", "do install: %s\n", path);
    // The install goes on from what was read here: the package is checked once.
    install_request req;
    req.url = path;
    req.in_loop = false;
    req.start_at_boot = true;
    req.control = v.hand_over();
    req.done = preinstall_done;
    return install_start(req) == 0 ? 1 : 0;
}

void preinstall_scan()
{
    dir_holder dir(open_dir(OSTREL_PREINSTALL_DIR));
    if (dir.valid() && scan_directory(dir.get(), OSTREL_PREINSTALL_DIR, true) > 0) {
        rebuild_registry();
        return;
    }
    dir.reset(open_dir(OSTREL_PREINSTALL_DIR2));
    if (!dir.valid()) {
        _log(LOG_ERR, "failed to open '%s'\n", OSTREL_PREINSTALL_DIR2);
        return;
    }
    if (scan_directory(dir.get(), OSTREL_PREINSTALL_DIR2, false) > 0)
        rebuild_registry();
}

void start_apps()
{
    kill_stale_apps();
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        OLOG(LOG_DEBUG, "%s (%s), enable %d\n", app->name,
             app->version != nullptr ? app->version : "(null)", app->enable);
        if (app->enable != 0) {
            app->respawn_count = 0;
            start_app(app);
        }
    }
}
