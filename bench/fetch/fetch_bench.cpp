// Benchmark helper for the firmware image fetch.
//   fetch_bench fetch URL        runs the daemon's fetch once in this process and prints
//                                "outcome=N body_bytes=N body_s=S ...": the body time, the peak
//                                resident memory at the start and before the flash write, and
//                                the CPU seconds of its stages
//   fetch_bench measure CMD...   runs CMD, passes its output through and prints
//                                "cpu_s=S maxrss_kib=N" from the child's resource usage
// The body time runs from the end of the response head to the last body byte; the fetch's
// log lines mark both moments, so the daemon's code is measured unchanged.
#include "tarnel.h"

#include <cms_host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace
{

double g_head_done = 0;
double g_body_done = 0;
unsigned long g_body_bytes = 0;
long g_hwm_before_flash = 0;
// CPU seconds of this process at the end of the head, of the body and of the validation.
double g_cpu_head = 0, g_cpu_body = 0, g_cpu_valid = 0;

double cpu_s()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A memory figure of /proc/self/status ("VmHWM:", "RssAnon:"), in KiB.
long status_kib(const char *key)
{
    FILE *f = fopen("/proc/self/status", "re");
    long kib = -1;
    char line[256];
    const size_t n = strlen(key);
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, n) == 0)
            kib = strtol(line + n, nullptr, 10);
    }
    if (f != nullptr)
        fclose(f);
    return kib;
}

// Peak resident memory so far (VmHWM), in KiB.
long vm_hwm_kib()
{
    return status_kib("VmHWM:");
}

// Private memory now (RssAnon: no pages of shared libraries), in KiB.
long g_anon_before_flash = 0;

void on_log(CmsLogLevel, const char *func, const char *text)
{
    if (strcmp(func, "Upgrade_Framework") != 0)
        return;
    if (strncmp(text, "http head:", 10) == 0) {
        g_head_done = now_s();
        g_cpu_head = cpu_s();
    } else if (strncmp(text, "get_http_content:", 17) == 0) {
        g_body_done = now_s();
        g_cpu_body = cpu_s();
    } else if (strncmp(text, "content Length [", 16) == 0)
        g_body_bytes = strtoul(text + 16, nullptr, 10);
    else if (strncmp(text, "download successfully!!", 23) == 0) {
        g_hwm_before_flash = vm_hwm_kib();
        g_anon_before_flash = status_kib("RssAnon:");
        g_cpu_valid = cpu_s();
    }
}

int fetch(const char *url)
{
    const long hwm_start = vm_hwm_kib();
    const long anon_start = status_kib("RssAnon:");
    cmsLog_setHook(on_log);
    cmsLog_setLevel(LOG_LEVEL_DEBUG);
    int result = -1;
    char status[64] = {0};
    Upgrade_Framework(url, &result, status);
    double total = cpu_s();
    printf("outcome=%d body_bytes=%lu body_s=%.6f hwm_start_kib=%ld hwm_before_flash_kib=%ld "
           "cpu_to_head=%.6f cpu_body=%.6f cpu_validate=%.6f cpu_flash=%.6f\n",
           result, g_body_bytes, g_body_done - g_head_done, hwm_start, g_hwm_before_flash,
           g_cpu_head, g_cpu_body - g_cpu_head, g_cpu_valid - g_cpu_body, total - g_cpu_valid);
    printf("anon_start_kib=%ld anon_before_flash_kib=%ld\n", anon_start, g_anon_before_flash);
    return result == 0 ? 0 : 1;
}

int measure(char **argv)
{
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        perror(argv[0]);
        return 2;
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
    fflush(stdout);
    printf("cpu_s=%.6f maxrss_kib=%ld\n", cpu, ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "fetch") == 0)
        return fetch(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "measure") == 0)
        return measure(argv + 2);
    fprintf(stderr, "usage: fetch_bench fetch URL | fetch_bench measure CMD...\n");
    return 2;
}
