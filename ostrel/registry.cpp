// The registry of installed apps: built from the package tool's listing and the control files,
// and the start-at-boot switch kept in each app's control file.
// 32-bit builds: inode numbers, directory offsets and sizes of large file systems.
#define _FILE_OFFSET_BITS 64
#include "holders.h"
#include "install_job.h"
#include "log.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include <sys/stat.h>
#include <unistd.h>

struct list_head app_list = LIST_HEAD_INIT(app_list);
char *device_arch = nullptr;

namespace
{

const int kRespawnDelay = 5; // seconds
const int kThreshold = 5;    // seconds
const int kRetry = 5;

// The package of the app that bus clients address by its alias.
const char kAliasedPackage[] = "nwardclt";
const char kAlias[] = "nWardAP";

// The control file of an app under the root directory; false when the gateway path does not
// fit.
bool control_path(const char *name, std::string *path)
{
    char buf[64];
    if (!app_control_path(buf, name))
        return false;
    *path = ostrel::root_path(buf);
    return true;
}

void write_default_opkg_conf()
{
    std::string conf = ostrel::root_path(OSTREL_OPKG_CONF);
    if (access(conf.c_str(), R_OK) == 0)
        return;
    std::string bin = ostrel::root_path(OSTREL_BIN_DIR);
    struct stat st;
    if (stat(bin.c_str(), &st) != 0)
        mkdir(bin.c_str(), 0755);
    std::string text = std::string("dest root ") + OSTREL_APPS_DIR + "\n" + "dest ram /tmp\n" +
                       "lists_dir ext /var/opkg-lists\n";
    write_file_durably(conf, conf + OSTREL_TEMP_SUFFIX, text, 0644);
}

// Fills a record from a listed name and version; false when the app is left out.
bool fill_app(struct app_info *app, const char *name, const char *version)
{
    if (!is_plain_name(name)) {
        OLOG_LINE_AS(LOG_ERR, "create_app_list", "listed package with an unusable name left out\n");
        return false;
    }
    if (!is_app_file_exist(name)) {
        OLOG_LINE_AS(LOG_ERR, "create_app_list", "%s not found\n", name);
        return false;
    }
    std::string ctl;
    control_path(name, &ctl); // a name that passed is_app_file_exist always fits
    app->name = strdup(name);
    app->version = strdup(version);
    app->status = APP_STOPPED;
    _get_simple_value(ctl.c_str(), "Maintainer", &app->vendor);
    app->install_time = get_install_time(name);
    char *disable = nullptr;
    _get_simple_value(ctl.c_str(), "Disable", &disable);
    app->enable = (disable == nullptr || std::atoi(disable) == 0) ? 1 : 0;
    std::free(disable);
    if (app->name == nullptr || app->version == nullptr) {
        OLOG_LINE_AS(LOG_ERR, "create_app_list", "oom");
        return false;
    }
    return true;
}

// A line of the package tool's listing: the name, a second word that is skipped, and the
// version (the rest of the line, of any length). False when it does not give both.
bool split_listed(const char *line, std::string *name, std::string *version)
{
    std::string_view rest(line);
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    size_t sp = rest.find(' ');
    if (sp == 0 || sp == std::string_view::npos)
        return false;
    *name = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    size_t word = rest.find_first_not_of(' ');
    size_t after = word == std::string_view::npos ? word : rest.find(' ', word);
    if (after == std::string_view::npos)
        return false;
    rest.remove_prefix(after);
    size_t v = rest.find_first_not_of(" \t\n\v\f\r");
    if (v == std::string_view::npos)
        return false;
    *version = std::string(rest.substr(v));
    return true;
}

void add_listed_app(const char *line)
{
    std::string name_text, version_text;
    if (!split_listed(line, &name_text, &version_text))
        return;
    const char *name = name_text.c_str();
    const char *version = version_text.c_str();
    struct app_info *app = new_app_info();
    if (app == nullptr) {
        OLOG_LINE_AS(LOG_ERR, "create_app_list", "oom");
        return;
    }
    if (!fill_app(app, name, version)) {
        _free_app_info(app);
        return;
    }
    OLOG_LINE_AS(LOG_DEBUG, "create_app_list", "add %s/%s/%s/%s/%u (%p)\n", app->name, app->version,
                 app->vendor != nullptr ? app->vendor : "(null)", app_status_text(app->status),
                 static_cast<unsigned int>(app->enable), static_cast<void *>(app));
    list_add(&app->list, &app_list);
}

} // namespace

void create_app_list()
{
    INIT_LIST_HEAD(&app_list);
    write_default_opkg_conf();
    std::free(device_arch);
    device_arch = get_arch_from_opkg();

    std::string text;
    file_holder f(opkg_output("list", nullptr, &text));
    if (!f.valid())
        return;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f.get()) >= 0)
        add_listed_app(line);
    std::free(line);
}

struct app_info *new_app_info()
{
    auto *app = static_cast<struct app_info *>(std::calloc(1, sizeof(struct app_info)));
    if (app != nullptr)
        set_supervision_defaults(app);
    return app;
}

void set_supervision_defaults(struct app_info *app)
{
    app->respawn_delay = kRespawnDelay;
    app->threshold = kThreshold;
    app->retry = kRetry;
    app->respawn_timer.cb = app_respawn_cb;
}

struct app_info *find_app_exact(const char *name)
{
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        if (std::strcmp(app->name, name) == 0)
            return app;
    }
    return nullptr;
}

const char *app_public_name(const struct app_info *app)
{
    return std::strcmp(app->name, kAliasedPackage) == 0 ? kAlias : app->name;
}

bool is_protected_app(const char *name)
{
    return std::strcmp(name, kAliasedPackage) == 0 || std::strcmp(name, kAlias) == 0;
}

struct app_info *get_app_by_name(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    bool alias = std::strcmp(name, kAlias) == 0;
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        if (std::strcmp(app->name, name) == 0 ||
            (alias && std::strcmp(app->name, kAliasedPackage) == 0))
            return app;
    }
    return nullptr;
}

namespace
{

// Puts the digit in place of the first "Disable: " value and blanks the rest of that value
// with NUL bytes, so that the file keeps its length.
void rewrite_disable(std::string *text, unsigned int disable)
{
    size_t at = text->find("Disable: ");
    if (at == std::string::npos)
        return;
    size_t digit = at + 9;
    char c = static_cast<char>('0' + (disable != 0 ? 1 : 0));
    if (digit < text->size())
        (*text)[digit] = c;
    else
        text->push_back(c);
    for (size_t i = digit + 1; i < text->size() && (*text)[i] != '\n'; ++i)
        (*text)[i] = '\0';
}

bool read_whole(const std::string &path, std::string *text)
{
    file_holder f(std::fopen(path.c_str(), "re"));
    if (!f.valid())
        return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        text->append(buf, n);
    return !std::ferror(f.get());
}

} // namespace

void update_pkg_control(const char *name, unsigned int disable)
{
    if (name == nullptr || std::strcmp(name, kAliasedPackage) == 0 || !is_plain_name(name))
        return;
    package_job_note_switch(name, disable);
    std::string path;
    if (!control_path(name, &path))
        return;
    char *current = nullptr;
    _get_simple_value(path.c_str(), "Disable", &current);
    bool found = current != nullptr;
    std::free(current);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        OLOG(LOG_DEBUG, "invalid control file\n");
        return;
    }
    // The new text replaces the file only once it is complete on disk: a power cut leaves
    // the old file or the new one, never a part of either.
    std::string text;
    if (!read_whole(path, &text)) {
        OLOG(LOG_DEBUG, "open failed %m\n");
        return;
    }
    if (!found)
        text += "Disable: " + std::to_string(disable) + "\n";
    else
        rewrite_disable(&text, disable);
    if (write_file_durably(path, path + OSTREL_TEMP_SUFFIX, text, st.st_mode & 07777) != 0)
        OLOG(LOG_DEBUG, "open failed %m\n");
}

const char *app_status_text(app_status status)
{
    return status == APP_RUNNING ? "running" : "stopped";
}

void _free_app_info(struct app_info *app)
{
    if (app == nullptr)
        return;
    std::free(app->name);
    std::free(app->version);
    std::free(app->vendor);
    std::free(app);
}

void release_all_apps()
{
    struct app_info *app, *next;
    list_for_each_entry_safe(app, next, &app_list, list)
    {
        release_app(app);
    }
}

void release_app(struct app_info *app)
{
    if (app == nullptr)
        return;
    // A queued task that has not started yet holds the record as much as a running one.
    kill_app(app);
    list_del(&app->list);
    _free_app_info(app);
}
