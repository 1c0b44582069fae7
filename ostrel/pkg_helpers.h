#pragma once
// Running the external tools (package tool, wget, tar, killall) without a shell.
#include <sys/types.h>

struct tool_io {
    int in = -1;  // standard input of the child; -1 keeps the daemon's
    int out = -1; // standard output; -1 keeps the daemon's
    int err = -1; // standard error; -1 keeps the daemon's
};

// Starts argv[0] (looked up through PATH when it holds no '/') with the given standard
// streams. The descriptors in `io` are duplicated in the child; the caller still owns them.
// Returns the child's pid, or -1.
pid_t spawn_tool(const char *const argv[], const tool_io &io);

// Waits for a child of spawn_tool; returns its wait status, or -1.
int wait_tool(pid_t pid);

// Opens /dev/null for writing (close-on-exec); -1 on failure.
int open_null();

// Runs argv with its standard output on a pipe whose read end is returned in *out_fd
// (close-on-exec); standard error goes to `err` (-1: the daemon's). Returns the pid or -1.
pid_t spawn_reader(const char *const argv[], int err, int *out_fd);
