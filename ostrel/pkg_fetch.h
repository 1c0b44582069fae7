#pragma once
// Limits of package fetch, and the download as a run of the event loop.
// Tests shorten the time limits.
#include "tool_run.h"

#include <cstdint>
#include <string>

// Most bytes a download may bring; a package file past it is refused.
#define OSTREL_DOWNLOAD_LIMIT 10485760

// One download: the size probe, then the transfer into `dest`. `done` is called once at the
// end with `rc` 0, or -1 and `reason` (a new string that the owner frees).
struct pkg_download {
    std::string url;
    std::string dest;
    void (*done)(pkg_download *d) = nullptr;
    void *owner = nullptr;

    int rc = -1;
    char *reason = nullptr;

    tool_run run;
    int out_fd = -1;
    int err_fd = -1;
    std::string err_path;
    bool in_loop = false;
};

// Starts the download; see tool_run_start for `in_loop`.
void download_start(pkg_download *d, bool in_loop);

// Stops a download of the event loop without calling `done`, and removes what it wrote.
void download_abandon(pkg_download *d);

int _download_app(const char *url, const char *dest, char **failreason);
uint32_t _get_available_kbytes(const char *path);
