#pragma once
// Every fixed path of the daemon is written as on the gateway ("/var/policy.conf") and
// resolved against the root directory: "/" on the gateway, $GATEWAY_ROOT in tests and the demo.
#include <string>

#define TARNEL_POLICY_FILE "/var/policy.conf"
#define TARNEL_WGET_LOG "/var/wget.log"
#define TARNEL_STATE_FILE "/var/needUpgrade"
#define TARNEL_SVN_INFO "/etc/svn_info"
#define TARNEL_BOARDID "/proc/nvram/boardid"
#define TARNEL_MARKER_FILE "/data/remote_upgrade_flag"
// The daemon's own record of an upgrade between its flash write and the restart with it.
#define TARNEL_UPGRADE_RECORD "/data/tarnel_upgrade"
// The kernel's identifier of the current boot: a new one after every restart of the gateway.
#define TARNEL_BOOT_ID "/proc/sys/kernel/random/boot_id"
#define TARNEL_CRON_DIR "/var/spool/cron/crontabs"
#define TARNEL_CRON_FILE "/var/spool/cron/crontabs/dl_policy"
#define TARNEL_DL_SCRIPT "/etc/dl_policy.sh"
// The CA bundle that the crontab's script verifies an https policy address against: the
// daemon's own, written beside the crontab entry (the entry's line has no room for it).
#define TARNEL_DL_CA_FILE "/var/dl_policy.ca"
#define TARNEL_VAR_DIR "/var/"
#define TARNEL_WGET_PID "/var/wget.pid"

namespace tarnel
{
// Returns `path` under the root directory.
std::string root_path(const char *path);
} // namespace tarnel
