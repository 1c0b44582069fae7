#pragma once
// Restart decisions and the child's start-up data, kept apart from the processes themselves so
// that they can be checked without running an app.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <spawn.h>
#include <sys/types.h>

// Whole seconds from `start` to `now`, one less when now's nanoseconds are below start's.
uint32_t app_run_seconds(const struct timespec &start, const struct timespec &now);

enum app_exit_action {
    APP_EXIT_HALTED,  // stopped on request: nothing more happens
    APP_EXIT_RESTART, // restart after respawn_delay
    APP_EXIT_GIVE_UP, // crash loop: stays stopped until the next "run"
};

// What follows the end of an app that ran `run_seconds`; updates respawn_count.
app_exit_action app_exit_decision(bool halt, uint32_t run_seconds, int threshold, int retry,
                                  uint32_t *respawn_count);

// The one environment entry of the child. `inherited` is the daemon's LD_LIBRARY_PATH or
// null. Returns a new string, or null when memory runs out.
char *app_env_entry(const char *name, const char *inherited);

// posix_spawn() of the supervisor; tests replace it to see how a failed start is handled.
extern int (*app_spawn)(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
