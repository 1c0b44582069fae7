#pragma once
// Looking into a package file before any tool unpacks it: how far the file unpacks, and what
// its data archive would create in the package root. Nothing is written while looking.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel
{
struct source;
}

// Most bytes that the package file itself may unpack to. Its members are compressed archives,
// so a package unpacks to about its own size; twice the largest download leaves room for
// local files. More is padding meant to hold up the archive tool.
#define OSTREL_OUTER_LIMIT (2 * 10485760)

// Most bytes that a package's data may take in the package root (each member counted in
// whole 4 KiB blocks, a block at least), whatever the free space: about six times the largest
// download, more than the programs and libraries of an app compress by.
#define OSTREL_UNPACK_LIMIT (64 * 1048576)

// Refuses a package file that unpacks to more than OSTREL_OUTER_LIMIT bytes or cannot be read
// through within the time limit, before the archive tool is run on it. Other faults are left
// to the extraction. 0, or -1 with the failure reason in `reason`.
int pkg_check_size(const char *pkg_path, char *reason, size_t size);

// Refuses, with the failure reason in `reason`, a package whose data archive holds a member
// outside the app's own directory `name`/ (absolute names, "..", another app's directory, the
// package tool's state), a hard link, a device, a FIFO or a member of any other odd type, a
// symbolic link whose target is absolute or leaves `name`/, a member beneath a symbolic
// link or a file, a directory and a file or link of one name (a later file or link replaces
// an earlier one, as for every tool); or that brings no executable `name`/files/`name`; or
// whose data takes more than OSTREL_UNPACK_LIMIT bytes or more than the package root's free space;
// or whose look takes longer than the time limit. 0 when none holds.
int pkg_check_data(const char *pkg_path, const char *name, char *reason, size_t size);

// A member of a data archive as the check accepted it, which is all that is installed of it:
// its path (components joined by '/', inside the app's directory), its type ('0' file,
// '5' directory, '2' symbolic link), the mode the daemon gives it (directories 0755, files
// 0755 or 0644 by their execute bits, links 0777), its size (files only) and its link target.
struct accepted_member {
    std::string path;
    char type;
    unsigned int mode;
    uint64_t size;
    std::string link;
};

// Receives the accepted members in the order of the archive, each directory before what lies
// in it (directories the archive left out are made up, the root directory entry is never
// passed), and a file's content as a stream of `size` bytes. 0 to go on.
struct member_sink {
    virtual ~member_sink() = default;
    virtual int member(const accepted_member &m, ostrel::source *content) = 0;
};

// pkg_check_data that hands every accepted member to `sink` as it goes. A failure may come
// after some members were handed on.
int pkg_walk_data(const char *pkg_path, const char *name, member_sink *sink, char *reason,
                  size_t size);
