#pragma once
// The package job of "install" and "uninstall": one at a time, run in the event loop over the
// bus (the reply follows its end) and at once for the start-up scan. The bus handlers parse the
// request and call these entries; the start-up scan calls the install entry directly.
#include <string>

// How an install or an uninstall ended. The texts live until the completion returns.
struct job_outcome {
    int result;          // 0 done, -1 failed
    const char *name;    // the package's name, or null when it was never read
    const char *version; // its version, or null
    const char *reason;  // the failure reason when result is not 0
};
using job_done_fn = void (*)(const job_outcome &out);

// What an install works from.
struct install_request {
    std::string url;    // an http:// or https:// address, or a local package path
    bool in_loop;       // run in the event loop, or to its end at once
    bool start_at_boot; // a new app's start-at-boot switch
    // The package's control file, already extracted from the local package at `url` and its
    // size checked by the caller (the start-up scan), or empty: the job extracts it. The job
    // takes it over and removes its directory at the end.
    std::string control;
    job_done_fn done; // called once, when the install has ended
};

// Starts an install; `done` follows its end. Returns its result when it ran to its end at once,
// else 0. A job in progress fails it at once.
int install_start(install_request req);

// Starts the removal of the package `name`, whose record (if any) has already been released;
// `done` follows its end. `orphan`: no record held the package, which is removed only when the
// package tool still knows it. Returns as install_start does.
int uninstall_start(const std::string &name, bool orphan, bool in_loop, job_done_fn done);

// At shutdown: stops a download or a package tool run in progress, undoes (or, for a removal,
// finishes) the journalled change, and removes the job's files.
void package_job_abandon();

// "stop" of an app whose package is being updated: the app is not started again once the
// update is done. Returns whether the job is such an update.
bool package_job_drop_restart(const char *name);

// The start-at-boot switch of `name` has just been set: when the job is an update of that
// app, the switch is put back in the control file that the package tool brings.
void package_job_note_switch(const char *name, unsigned int disable);

// At start-up, before the registry is built: ends the package tool run that an earlier daemon
// left at work, then undoes (or, for a removal, finishes) its journalled job.
void package_job_recover();
