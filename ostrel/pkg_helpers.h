#pragma once
// Running the external tools (package tool, wget, tar) without a shell, and the package tool's
// queries and helpers.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <sys/types.h>

struct tool_io {
    int in = -1;  // standard input of the child; -1 keeps the daemon's
    int out = -1; // standard output; -1 keeps the daemon's
    int err = -1; // standard error; -1 keeps the daemon's
};

// Starts argv[0] (looked up through PATH when it holds no '/') in a process group of its own,
// with the given standard streams. The descriptors in `io` are duplicated in the child; the caller
// still owns them. Returns the child's pid, or -1.
pid_t spawn_tool(const char *const argv[], const tool_io &io);

// Writes all of p[0..n) to fd; false on a failed write.
bool write_all(int fd, const char *p, size_t n);

// Opens /dev/null for writing (close-on-exec); -1 on failure.
int open_null();

// Whether the package tool's "info" answer names a package (its first line holds something).
bool opkg_info_says_known(const std::string &text);

// Whether the package tool knows the package, whatever is left of its files.
bool opkg_knows(const char *name);

// The package tool's standard output for a query verb and an operand (may be null), kept in
// `text` and read as a stream; null when the tool could not be run.
FILE *opkg_output(const char *verb, const char *operand, std::string *text);

struct tool_run;

// Every run of the package tool starts here. A query verb (info, list, print-architecture)
// with its operand (may be null), its output captured, under the query time limit; the
// caller sets `done` first. See tool_run_start for `in_loop`.
void opkg_query_start(tool_run *run, const char *verb, const char *operand, bool in_loop);

// A verb that changes the package root (install, remove) with its operand and then each
// space-separated word of `options` (may be null) as arguments, under the change time limit.
void opkg_change_start(tool_run *run, const char *verb, const char *operand, const char *options,
                       bool in_loop);

// Replaces `path` with `text` so that a power cut leaves either the old file or the new one:
// written to `temp`, flushed to disk, renamed over `path`, and the directory flushed.
// Returns 0, or -1 (`temp` removed, `path` untouched when the rename did not happen).
int write_file_durably(const std::string &path, const std::string &temp, const std::string &text,
                       mode_t mode);

const char *get_opkg_cmd();
char *get_arch_from_opkg();
int is_app_file_exist(const char *name);
int is_app_installed(const char *name);
void _exec_opkg_cmd(const char *verb, const char *operand, const char *options);
void _get_simple_value(const char *path, const char *key, char **value);
char *_trim_whitespace(const char *text);
uint32_t get_install_time(const char *name);
void remove_app_from_status(const char *name);
int remove_app_files(const char *name);
int _remove_directory(const char *path);
int _is_non_empty_file_exist(const char *path);
// A name that is safe to build a path from: not empty, ".", "..", no '/', no leading '-',
// no blanks or control characters.
bool is_plain_name(const char *name);
