#pragma once
// The version order of the preinstall scan, worth checking on its own.

// Compares the first three dot-separated parts (seven characters each at most) of two version
// texts as byte strings, first to third. Returns 1 when `offered` is greater than `installed`
// (or nothing is installed, `installed` null), -1 when it is smaller, 0 when they are equal.
// As text, a part "10" sorts before a part "9".
int preinstall_version_order(const char *installed, const char *offered);

#include <string>
#include <sys/types.h>
#include <vector>

// At start-up, before the registry is built: removes what an earlier daemon or package tool
// run cut short by a power cut or a kill left behind (the download, extraction directories,
// wget's message file, half-written copies of the package tool's files, its work directories).
void remove_leftovers();

// Whether the process `pid` runs the file `path`: its executable is that file, or it is an
// interpreter (a script's, an emulator's) that the kernel started with that file.
bool process_runs_file(pid_t pid, const std::string &path);

// Sends SIGKILL to every process (but this one) that runs one of the files; returns how many.
int kill_processes_running(const std::vector<std::string> &paths);
