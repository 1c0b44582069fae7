#pragma once
// Apps run contained: each under a user and group of its own, in a read-only view of the
// gateway with its own data directory and a private /tmp, without privileges, and in control
// groups that bound its memory, tasks and CPU share. Trusted apps run as the daemon does.
#include <cstdint>
#include <string>
#include <sys/types.h>

// Fixed range of the apps' user and group ids (the same number for both).
#define OSTREL_APP_ID_FIRST 30000u
#define OSTREL_APP_ID_COUNT 1000u

// At the daemon's start: takes the orphans of the apps as their reaper, and looks for the
// control groups.
void contain_init();

// What one app may use. Zero means "no limit of this kind".
struct contain_limits {
    uint64_t memory_bytes;
    uint32_t tasks;
    uint64_t tmp_bytes;
    uint32_t nofile;
    uint32_t cpu_weight; // 1..10000, 100 is an ordinary share
};

// The limits an app gets when neither the operator nor the package says otherwise.
contain_limits contain_default_limits();

// Reads "key value" lines into `caps` (keys memory_kib, tasks, tmp_kib, nofile, cpu_weight);
// unknown keys and malformed values are skipped.
void contain_parse_caps(const std::string &text, contain_limits *caps);
// Lowers `limits` to what a package's control file asks (Memory-Limit and Tmp-Limit in KiB,
// Tasks-Limit, Files-Limit, Cpu-Weight); a request above the cap changes nothing.
void contain_apply_request(const std::string &control, contain_limits *limits);

// Whether `name` is named in the operator's list of trusted apps, one name a line (blank
// lines and lines starting with '#' skipped). The protected app is always trusted.
bool contain_is_trusted(const char *name);
bool contain_list_names(const std::string &text, const char *name);

// The app's identity: its id from the durable record, allocated (with its user and group
// entries, its data directory and its bus access list) when it has none yet. 0 when no id is
// free or the record cannot be written.
uint32_t contain_app_id(const char *name);
// The lowest id of the range that `used` (sorted) does not hold; 0 when all are taken.
uint32_t contain_free_id(const uint32_t *used, size_t count);
// Called when an app was installed / uninstalled: gives it its identity, or takes it back
// with everything that came with it (user and group entries, data directory, bus access
// list, control groups).
void contain_app_installed(const char *name);
void contain_app_removed(const char *name);

// The user name of an app's identity: "app_<name>".
std::string contain_user_name(const char *name);
// The bus access list of an app: it may publish its own object and nothing else.
std::string contain_acl_text(const char *name);
// Writes the app's access list and asks the broker behind the daemon's bus connection to read
// the lists again.
void contain_write_acl(const char *name);

// Starts the app's program contained: 0 with *pid set, or an error number when no child could
// be made. A child whose set-up or exec fails ends at once with status 127.
int contain_spawn(pid_t *pid, const char *path, const char *name, char *env, uint32_t debug);

// ---- control groups (contain_cgroup.cpp)
// Looks once for the hierarchies and controllers and logs each one that is missing.
void cgroup_probe();
// Creates the app's groups and sets their limits. The child joins them with cgroup_join.
int cgroup_prepare(const char *name, const contain_limits &limits);
// In the child: moves the calling process into the app's groups (paths made by
// cgroup_prepare); async-signal-safe.
void cgroup_join();
// Kills every process of the app's groups. False when the app has no group (it was never
// started contained).
bool cgroup_kill(const char *name);
// Kills and removes the app's groups.
void cgroup_remove(const char *name);
// Whether the app's tasks are counted by a pids controller.
bool cgroup_limits_tasks();
