#pragma once
// Shell commands of the daemon's own policy downloads (the retry and the manual check).
#include <string>

// Largest policy file taken, in bytes, and the same in the shell's 512-byte blocks (ulimit -f).
// A policy holds a few KiB (a section of about twenty short keys per model, at most 50 MAC
// addresses); anything beyond this is not a policy and must not fill /var, a tmpfs.
#define TARNEL_POLICY_MAX_BYTES 1048576u
#define TARNEL_POLICY_MAX_BLOCKS (TARNEL_POLICY_MAX_BYTES / 512u)

// Fetches the policy address to /var/policy.conf in the background, output to /var/wget.log,
// and records the download's process id so that a later retry stops this download and no
// other. The file is fetched under a temporary name next to it and takes its place only when
// complete and within TARNEL_POLICY_MAX_BYTES.
std::string tarnel_policy_wget_command(const char *url);
// Stops the policy download recorded by tarnel_policy_wget_command, if it still runs.
std::string tarnel_policy_wget_stop_command();
// Logs, under `caller`, why the daemon's last policy download failed: the last line of its
// wget log that says something. Nothing when there is no log.
void tarnel_log_policy_fetch_failure(const char *caller);
