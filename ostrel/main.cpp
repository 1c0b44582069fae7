// ostrel: the app daemon. "ostrel version" prints the version lines; anything else runs the
// daemon until SIGTERM or SIGINT.
#include "bus_link.h"
#include "contain.h"
#include "install_job.h"
#include "log.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_helpers.h"
#include "preinstall.h"
#include "startup_cleanup.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <quarn.h>
}

namespace
{

const char k_release[] = "530";
const char k_build[] = "484";

enum { BUS_METHOD_COUNT = 9 };

const struct ubus_method ostrel_methods[BUS_METHOD_COUNT] = {
    UBUS_METHOD("install", install, install_policy),
    UBUS_METHOD("run", ostrel_run, appname_policy),
    UBUS_METHOD("stop", ostrel_stop, appname_policy),
    UBUS_METHOD("uninstall", uninstall, appname_policy),
    UBUS_METHOD_NOARG("list", ostrel_list),
    UBUS_METHOD("restore", ostrel_restore, appname_policy),
    UBUS_METHOD("reload", ostrel_reload, appname_policy),
    UBUS_METHOD("postmsg", ostrel_postmsg, postmsg_policy),
    UBUS_METHOD("getstats", ostrel_getstats, appname_policy),
};

struct ubus_object_type ostrel_object_type = UBUS_OBJECT_TYPE("quarnd.ostrel", ostrel_methods);

struct ubus_object ostrel_object = {};

// Set once by the first SIGTERM or SIGINT; later signals change nothing.
volatile sig_atomic_t g_signal;

// A signal that arrives before the event loop runs would be lost: entering the loop clears the
// loop's cancel flag. This timer fires inside the loop and ends it when a signal came early.
struct uloop_timeout early_signal_check;

void handle_signal(int signo, siginfo_t *info, void *context)
{
    (void)info;
    (void)context;
    if (g_signal == 0)
        g_signal = signo;
    uloop_end();
}

void early_signal_cb(struct uloop_timeout *t)
{
    (void)t;
    if (g_signal != 0)
        uloop_end();
}

int print_version()
{
    std::printf("Version: R%s (A%sC%s)\n", k_release, k_build, quarn_get_version());
    std::printf("Build: %s %s\n", __TIME__, __DATE__);

    char tag[256];
    std::memset(tag, 0, sizeof tag);
    quarn_ubus_start(nullptr);
    char *arch = get_arch_from_opkg();
    // An unknown architecture reads as UNKNOWN too, so that the tag keeps its shape.
    const char *arch_text = arch != nullptr ? arch : "unknown";
    struct quarn_devinfo *info = quarn_get_devinfo();
    if (info != nullptr && info->device_type != nullptr)
        std::snprintf(tag, sizeof tag, "OVX1.0_QN_%s_%s_R%s", info->device_type, arch_text,
                      k_release);
    else
        std::snprintf(tag, sizeof tag, "OVX1.0_QN_UNKNOWN_%s_R%s", arch_text, k_release);
    std::free(arch);
    quarn_free_devinfo(info);
    for (char *p = tag; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    std::printf("OVX: %s\n", tag);
    quarn_ubus_done();
    return 0;
}

void install_signal_handlers()
{
    struct sigaction sa {
    };
    sa.sa_sigaction = handle_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    signal(SIGPIPE, SIG_IGN);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void make_runtime_dirs()
{
    mkdir(ostrel::root_path("/var/lock").c_str(), 0755);
    mkdir(ostrel::root_path("/var/log").c_str(), 0755);
}

// Kills every running app and releases the registry; the process then ends with `signo`.
[[noreturn]] void shut_down(int signo)
{
    _log(6, "got signal %s\n", strsignal(signo));
    package_job_abandon();
    release_all_apps();
    std::free(device_arch);
    device_arch = nullptr;
    blob_buf_free(&reply_buf);
    std::exit(signo);
}

int run_daemon()
{
    install_signal_handlers();
    uloop_init();
    runqueue_init(&app_queue);
    contain_init();

    ubus_ctx = ubus_connect(nullptr);
    if (ubus_ctx == nullptr) {
        _log(3, "Failed to connect to ubus\n");
        return -1;
    }
    ostrel_object.name = "quarnd.ostrel";
    ostrel_object.type = &ostrel_object_type;
    ostrel_object.methods = ostrel_methods;
    ostrel_object.n_methods = BUS_METHOD_COUNT;
    bus_link_start(&ostrel_object);
    int ret = ubus_add_object(ubus_ctx, &ostrel_object);
    if (ret != 0) {
        _log(3, "Failed to add object: %s\n", ubus_strerror(ret));
        uloop_cancelled = true;
    } else {
        make_runtime_dirs();
        // A job that an earlier daemon left cut short is settled first, so that the registry
        // is built from a package root that no one is changing; its leftovers go after.
        package_job_recover();
        // What the apps of a killed daemon left running ends before anything is installed
        // or started.
        kill_recorded_app_groups();
        create_app_list();
        remove_leftovers();
        preinstall_scan();
        start_apps();
        early_signal_check.cb = early_signal_cb;
        uloop_timeout_set(&early_signal_check, 0);
        uloop_run_timeout(-1);
    }

    if (g_signal == SIGINT || g_signal == SIGTERM)
        shut_down(g_signal);
    ubus_free(ubus_ctx);
    uloop_done();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "version") == 0)
        return print_version();
    return run_daemon();
}
