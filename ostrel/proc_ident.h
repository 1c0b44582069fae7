#pragma once
// Telling one process (or process group) from another across a restart of the daemon: a
// process id is only taken as the same process when its start time and the boot match too.
#include <string>
#include <sys/types.h>

// This boot's id, or "-" when it cannot be read.
std::string boot_id();

// The start time (clock ticks since boot) of the process `pid`; false when it is gone.
bool process_start_time(pid_t pid, unsigned long long *start);

// Whether a live process (not a zombie) belongs to the process group `pgid`.
bool group_alive(pid_t pgid);

// A record of the process group led by `pid`, started now: "<pid> <start time> <boot id>".
std::string group_record(pid_t pid);

// The process group of a record made by group_record, when it can still be ours: the record
// is of this boot, and its leader's id is free or still held by the leader itself (an id is
// not handed out again while a group of that id has members). 0 otherwise.
pid_t group_of_record(const std::string &record);

// Waits (a few seconds at most) until no live member of the group `pgid` is left.
void wait_group_gone(pid_t pgid);

// Sends SIGKILL to the group of a record and waits (a few seconds at most) until no live
// member is left. Returns whether there was a group to kill.
bool end_recorded_group(const std::string &record);
