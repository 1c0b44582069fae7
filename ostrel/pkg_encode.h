#pragma once
// A package is read once, by the daemon's own reader, and what the package tool installs is a
// new package that the daemon writes from what it accepted: whatever tar the gateway's package
// tool uses reads exactly what was checked.
//
// The package written (gzip tar archives, see tar_write; the outer and the data archive stored,
// the control archive compressed):
//   ./debian-binary      "2.0\n"
//   ./control.tar.gz     ./control as rewritten from its fields (pkg_control), and the
//                        maintainer scripts preinst, postinst, prerm and postrm that the package
//                        brought, mode 0755
//   ./data.tar.gz        ./<name>/ and below it every accepted member (pkg_check): directories
//                        0755, files 0755 or 0644, symbolic links; nothing else
#include <cstddef>
#include <string>

// Reads the control part of the package file at `pkg_path` with the daemon's own reader into a
// private temporary directory: the path of the control file there (a new string), or null.
char *_extract_control_file(const char *pkg_path);

// The package written for the control file at `control_path` (a path that
// _extract_control_file gave): beside it, in the same private directory.
std::string pkg_checked_path(const char *control_path);

// Checks the data archive of the package file at `pkg_path` for the app `name` (as
// pkg_check_data does) and writes the package that the package tool is to install to
// `out_path`, which must not exist yet. The control part comes from the directory of
// `control_path`. 0, or -1 with the failure reason in `reason` and nothing left at `out_path`.
int pkg_reencode(const char *pkg_path, const char *name, const char *control_path,
                 const char *out_path, char *reason, size_t size);
