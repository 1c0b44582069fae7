#pragma once
// The package job of "install" and "uninstall": one at a time, run in the event loop over the
// bus (the reply follows its end) and at once for the start-up scan.

// Whether an install or uninstall is in progress.
bool package_job_active();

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
