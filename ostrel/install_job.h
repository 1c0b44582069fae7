#pragma once
// The package job of "install" and "uninstall": one at a time, run in the event loop over the
// bus (the reply follows its end) and at once for the start-up scan.

// Whether an install or uninstall is in progress.
bool package_job_active();

// At shutdown: stops a download in progress and removes the job's files. A package tool at
// work is left to finish.
void package_job_abandon();
