#pragma once
// Start-up clean-up: what an earlier daemon left behind goes before anything is installed or
// started.
#include <string>
#include <sys/types.h>
#include <vector>

// At start-up, before the registry is built: removes what an earlier daemon or package tool
// run cut short by a power cut or a kill left behind (the download, extraction directories,
// wget's message file, half-written copies of the package tool's files, its work directories).
void remove_leftovers();

// Sends SIGKILL to every process (but this one) that runs one of the files, returns how many.
// A process runs a file when its executable is that file, or when it is an interpreter (a
// script's, an emulator's) that the kernel started with that file.
int kill_processes_running(const std::vector<std::string> &paths);
