#pragma once
// Every fixed path of the daemon is written as on the gateway ("/var/policy.conf") and
// resolved against the root directory: "/" on the gateway, $GATEWAY_ROOT in tests and the demo.
#include <string>

#define OSTREL_APPS_DIR "/quarn/apps"
#define OSTREL_OPKG_CONF "/quarn/bin/opkg.conf"
#define OSTREL_INFO_DIR "/quarn/apps/quarn/apps/opkg/info"
#define OSTREL_PREINSTALL_DIR "/quarn/ipks"
#define OSTREL_PREINSTALL_DIR2 "/ipks"
#define OSTREL_DOWNLOAD_FILE "/tmp/ap-plugin.ipk"
#define OSTREL_BIN_DIR "/quarn/bin"
#define OSTREL_OPKG_TOOL "/quarn/bin/opkg"
#define OSTREL_OPKG_TOOL2 "/bin/opkg-qnr"
#define OSTREL_STATUS_FILE "/quarn/apps/quarn/apps/opkg/status"
#define OSTREL_STATUS_SCRATCH "/quarn/apps/quarn/apps/opkg/status.bk"
#define OSTREL_EXTRACT_TEMPLATE "/tmp/app-XXXXXX"
#define OSTREL_WGET_STDERR "/var/qnr-wget.stderr"
// The package job's journal and backup (inside the package root), and the process groups of
// the running apps.
#define OSTREL_TXN_DIR "/quarn/apps/quarn/ostrel"
#define OSTREL_APP_GROUPS_DIR "/var/run/ostrel"
// Contained apps: the daemon's record of their ids, the operator's settings (trusted apps, one
// name a line; limits, "key value" lines) and the bus broker's access lists.
#define OSTREL_STATE_DIR "/quarn/ostrel"
#define OSTREL_APP_IDS "/quarn/ostrel/app_ids"
#define OSTREL_SETTINGS_DIR "/etc/ostrel"
#define OSTREL_TRUSTED_FILE "/etc/ostrel/trusted_apps"
#define OSTREL_LIMITS_FILE "/etc/ostrel/app_limits"
#define OSTREL_ACL_DIR "/usr/share/acl.d"
#define OSTREL_DATA_MODEL_DIR "/data"
// Suffix of the copy that replaces a rewritten file once it is complete on disk.
#define OSTREL_TEMP_SUFFIX ".ostrel-new"

namespace ostrel
{
// Returns `path` under the root directory.
std::string root_path(const char *path);
} // namespace ostrel

// The paths of an app's files as written on the gateway, each in a 64-byte buffer. False when
// the path does not fit: a cut path names another file.
// "/quarn/apps/<name>/files/<name>", the app's executable.
bool app_exec_path(char (&out)[64], const char *name);
// "/quarn/apps/quarn/apps/opkg/info/<name>.control", its control file.
bool app_control_path(char (&out)[64], const char *name);
