#pragma once
// Shell commands of the daemon's own policy downloads (the retry and the manual check).
#include <string>

// Fetches the policy address into /var in the background, output to /var/wget.log, and
// records the download's process id so that a later retry stops this download and no other.
std::string tarnel_policy_wget_command(const char *url);
// Stops the policy download recorded by tarnel_policy_wget_command, if it still runs.
std::string tarnel_policy_wget_stop_command();
