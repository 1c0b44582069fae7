#pragma once
// Every fixed path of the daemon is written as on the gateway ("/var/policy.conf") and
// resolved against the root directory: "/" on the gateway, $GATEWAY_ROOT in tests and the demo.
#include <string>

namespace ostrel {
// Returns `path` under the root directory.
std::string root_path(const char *path);
} // namespace ostrel
