#pragma once
// Entry points of the concerns that need no bus: the log, the package tool and file helpers,
// package fetch. Code that does not touch the bus includes this header alone, so the bus
// headers (and their attribute macros) stay out of it.
#include <cstdint>

// ---- log.cpp
void _log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A log line that begins with the name of the function that logs it: "name: " (OLOG). The
// _AS forms name the entry explicitly, for a line that is logged under another function's
// name on purpose; OLOG_LINE_AS adds the source line: "name(line): ". Tests and gateway tools
// read these texts: each one stays as it is, word for word, typos included.
#define OLOG(priority, format, ...) _log(priority, "%s: " format, __func__, ##__VA_ARGS__)
#define OLOG_AS(priority, name, format, ...) _log(priority, "%s: " format, name, ##__VA_ARGS__)
#define OLOG_LINE_AS(priority, name, format, ...)                                                  \
    _log(priority, "%s(%d): " format, name, __LINE__, ##__VA_ARGS__)

// ---- registry.cpp: the paths of an app's files as written on the gateway, each in a 64-byte
// buffer. False when the path does not fit: a cut path names another file.
// "/quarn/apps/<name>/files/<name>", the app's executable.
bool app_exec_path(char (&out)[64], const char *name);
// "/quarn/apps/quarn/apps/opkg/info/<name>.control", its control file.
bool app_control_path(char (&out)[64], const char *name);

// ---- pkg_helpers.cpp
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

// ---- pkg_fetch.cpp
char *_extract_control_file(const char *pkg_path);
int _download_app(const char *url, const char *dest, char **failreason);
uint32_t _get_available_kbytes(const char *path);
