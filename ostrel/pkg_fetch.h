#pragma once
// Limits of package fetch and extraction. Tests shorten the time limits.

// Most bytes a download may bring; a package file past it is refused.
#define OSTREL_DOWNLOAD_LIMIT 10485760

// Time a download (probe and transfer alike) may take before wget is stopped. The daemon
// serves nothing while it waits, so a stalled server must not hold it for ever.
extern unsigned int fetch_time_limit_ms;

// Time the archive tool may take to hand over one member.
extern unsigned int extract_time_limit_ms;
