// Reading a package's control part with the daemon's own reader, and writing the package that
// the package tool installs.
// 32-bit builds: sizes and offsets of large files.
#define _FILE_OFFSET_BITS 64
#include "pkg_encode.h"

#include "ostrel.h"
#include "paths.h"
#include "pkg_check.h"
#include "pkg_control.h"
#include "pkg_fetch.h"
#include "pkg_helpers.h"
#include "tar_stream.h"
#include "tar_write.h"
#include "log.h"
#include "run_limits.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

using ostrel::file_source;
using ostrel::gunzip;
using ostrel::gzip_sink;
using ostrel::look;
using ostrel::member_source;
using ostrel::tar_member;
using ostrel::tar_reader;
using ostrel::tar_writer;

// The inner archive can be no larger than a package; a control file or a maintainer script is
// a few lines of text.
const uint64_t kControlArchiveLimit = 10485760;
// Holds for the control file and for each script separately.
const uint64_t kControlFileLimit = 1048576;

const char *const kScripts[] = {"preinst", "postinst", "prerm", "postrm"};

// Tar marks a regular file with '0', in old archives with a NUL byte, and '7' is a contiguous
// file, which is read like a regular one.
bool is_file(const tar_member &m)
{
    return m.type == '0' || m.type == '\0' || m.type == '7';
}

// `size` comes from the member's header, so it is compared with the limit before memory is set
// aside for it. A size of 0 gives an empty text and succeeds.
int read_text(look &ck, ostrel::source &in, uint64_t size, std::string *out)
{
    if (size > kControlFileLimit)
        return ck.fail("invalid ipk: control file too large");
    out->resize(static_cast<size_t>(size));
    size_t have = 0;
    while (have < out->size()) {
        long r = in.read(reinterpret_cast<unsigned char *>(&(*out)[have]), out->size() - have);
        // If a lower layer has already failed the look, its reason stands; otherwise the archive
        // ended before the announced size.
        if (r <= 0)
            return ck.failed ? -1 : ck.fail("invalid ipk: broken control archive");
        have += static_cast<size_t>(r);
    }
    return 0;
}

// O_EXCL makes a second write to one path fail, which read_control_archive relies on to notice a
// repeated script.
int write_new(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, text.data(), text.size());
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    return close(fd) == 0 && ok ? 0 : -1;
}

// The control file and the maintainer scripts, read from the control archive into `dir`.
int read_control_archive(look &ck, tar_reader &outer, uint64_t size, const std::string &dir,
                         std::string *control, bool *has_control)
{
    // The layers stack up: the member's bytes in the outer archive feed the gunzip, which feeds a
    // second tar reader. All of them report to the same look.
    member_source content(outer, size);
    gunzip inner(content, ck, "control archive", kControlArchiveLimit);
    tar_reader t(inner, ck, "control archive");
    return t.each([&](const tar_member &m) {
        std::string name = ostrel::bare_member_name(m.name);
        if (!is_file(m))
            return 0;
        if (name == "control") {
            // A flag is needed besides the text, because a first control file may be empty and a
            // second one must still be refused.
            if (*has_control)
                return ck.fail("invalid ipk: two control files");
            *has_control = true;
            member_source body(t, m.size);
            return read_text(ck, body, m.size, control);
        }
        for (const char *script : kScripts) {
            if (name != script)
                continue;
            std::string text;
            member_source body(t, m.size);
            if (read_text(ck, body, m.size, &text) != 0)
                return -1;
            // `dir` is freshly made for this package, so a file that is already there came from an
            // earlier member of the same name.
            if (write_new(dir + "/" + script, text) != 0)
                return ck.fail("invalid ipk: two %s scripts", script);
        }
        return 0;
    });
}

// Reads the control part of the package into `dir`: the rewritten control file, the scripts.
int read_control_part(const char *pkg_path, const std::string &dir)
{
    // This reason stays here: the caller learns of a failure through -1 alone.
    char reason[128];
    look ck(reason, sizeof reason, g_limits.check_time_ms);
    file_source file(open(pkg_path, O_RDONLY | O_CLOEXEC | O_NOCTTY), ck);
    if (file.fd < 0)
        return -1;
    gunzip outer(file, ck, "package", OSTREL_OUTER_LIMIT);
    tar_reader t(outer, ck, "package");
    std::string control;
    bool has_control = false;
    // Counted outside the visitor, since the count must last from one member to the next.
    int archives = 0;
    auto visit = [&](const tar_member &m) {
        if (ostrel::bare_member_name(m.name) != "control.tar.gz" || !is_file(m))
            return 0;
        if (++archives > 1)
            return ck.fail("invalid ipk: two control archives");
        return read_control_archive(ck, t, m.size, dir, &control, &has_control);
    };
    std::string rewritten;
    // `control` is also empty when the package has no control archive or the archive no control
    // file, so those cases fail here too.
    if (t.each(visit) != 0 || control.empty() || !control_rewrite(control, &rewritten))
        return -1;
    // The control text as the package brought it stays in memory; what reaches the directory is
    // the rewritten form.
    return write_new(dir + "/control", rewritten);
}

// Writes every accepted member of the data archive.
struct data_writer : member_sink {
    tar_writer &tw;
    explicit data_writer(tar_writer &w) : tw(w) {}
    int member(const accepted_member &m, ostrel::source *content) override
    {
        // A directory "app/files" is written as "./app/files/", a file "app/files/app" as
        // "./app/files/app".
        std::string name = "./" + m.path + (m.type == '5' ? "/" : "");
        if (tw.header(name, m.type, m.mode, m.size, m.link) != 0)
            return -1;
        return content != nullptr ? tw.content(*content, m.size) : 0;
    }
};

// The caller closes the descriptor. An existing file or a symbolic link at `path` makes the open
// fail instead of being written through.
int open_new(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A file of the work directory as the content of a member.
int add_file_member(tar_writer &tw, const std::string &name, const std::string &path,
                    unsigned int mode = 0644)
{
    char reason[64];
    look ck(reason, sizeof reason, g_limits.check_time_ms);
    file_source in(open(path.c_str(), O_RDONLY | O_CLOEXEC), ck);
    // The tar header carries the size ahead of the content, so the size is taken by seeking to the
    // end, and the next check rewinds. A failed open gives -1 and ends there as well.
    off_t size = in.fd >= 0 ? lseek(in.fd, 0, SEEK_END) : -1;
    if (size < 0 || lseek(in.fd, 0, SEEK_SET) != 0)
        return -1;
    if (tw.header(name, '0', mode, static_cast<uint64_t>(size), std::string()) != 0)
        return -1;
    return tw.content(in, static_cast<uint64_t>(size));
}

// On failure a partial file may stay at `path`; pkg_reencode removes it.
int write_data(const char *pkg_path, const char *name, const std::string &path, int64_t now,
               char *reason, size_t size)
{
    int fd = open_new(path);
    if (fd < 0) {
        std::snprintf(reason, size, "invalid ipk: cannot write the checked package");
        return -1;
    }
    // Stored, not compressed again: compressing costs a gateway core several seconds for a
    // large package, storing a fraction of one; the price is room in the work directory
    // for the data at its unpacked size.
    gzip_sink gz(fd, 0);
    tar_writer tw(gz, now);
    data_writer dw(tw);
    int rc = pkg_walk_data(pkg_path, name, &dw, reason, size);
    // The archive is finished only after a complete walk. When the walk fails, the reason it wrote
    // is kept.
    if (rc == 0 && tw.finish() != 0) {
        std::snprintf(reason, size, "invalid ipk: cannot write the checked package");
        rc = -1;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0 ? rc : -1;
}

// Packs what read_control_part left in `dir`, so that must have run before. Scripts the package
// did not bring are skipped, and after a first failure nothing more is added.
int write_control(const std::string &dir, const std::string &path, int64_t now)
{
    int fd = open_new(path);
    if (fd < 0)
        return -1;
    gzip_sink gz(fd, 1);
    tar_writer tw(gz, now);
    int rc = add_file_member(tw, "./control", dir + "/control");
    for (const char *script : kScripts) {
        std::string s = dir + "/" + script;
        // Scripts need the execute bit; the control file above takes the default 0644.
        if (rc == 0 && access(s.c_str(), F_OK) == 0)
            rc = add_file_member(tw, std::string("./") + script, s, 0755);
    }
    if (rc == 0)
        rc = tw.finish();
    return close(fd) == 0 ? rc : -1;
}

// Needs both inner archives complete in `dir`. If out_path already exists, the open fails and that
// file is left alone; a file begun here is removed on any later failure.
int write_outer(const std::string &dir, const std::string &out_path, int64_t now)
{
    int fd = open_new(out_path);
    if (fd < 0)
        return -1;
    // Stored, which every gunzip reads: the control archive is small, and the data archive is
    // stored on purpose (see write_data).
    gzip_sink gz(fd, 0);
    tar_writer tw(gz, now);
    int rc = tw.file("./debian-binary", 0644, "2.0\n");
    if (rc == 0)
        rc = add_file_member(tw, "./control.tar.gz", dir + "/checked-control.tar.gz");
    if (rc == 0)
        rc = add_file_member(tw, "./data.tar.gz", dir + "/checked-data.tar.gz");
    if (rc == 0)
        rc = tw.finish();
    if (close(fd) != 0 || rc != 0) {
        unlink(out_path.c_str());
        return -1;
    }
    return 0;
}

} // namespace

// "/tmp/x/control" gives "/tmp/x/checked.ipk". A null path or one without a slash gives
// "/checked.ipk".
std::string pkg_checked_path(const char *control_path)
{
    std::string dir = control_path != nullptr ? control_path : "";
    dir.resize(dir.rfind('/') != std::string::npos ? dir.rfind('/') : 0);
    return dir + "/checked.ipk";
}

// Runs after _extract_control_file, whose directory supplies the control file and scripts. The
// data archive is checked and written first, so a refused package never gets as far as out_path.
// The two inner archives are work files beside the control file.
int pkg_reencode(const char *pkg_path, const char *name, const char *control_path,
                 const char *out_path, char *reason, size_t size)
{
    std::string dir = pkg_checked_path(control_path);
    // The path just built contains a slash, so cutting at the last one leaves the directory.
    dir.resize(dir.rfind('/'));
    std::string data = dir + "/checked-data.tar.gz";
    std::string control = dir + "/checked-control.tar.gz";
    // One time is passed to all three archives.
    int64_t now = static_cast<int64_t>(time(nullptr));
    int rc = write_data(pkg_path, name, data, now, reason, size);
    if (rc == 0 &&
        (write_control(dir, control, now) != 0 || write_outer(dir, out_path, now) != 0)) {
        std::snprintf(reason, size, "invalid ipk: cannot write the checked package");
        rc = -1;
    }
    // Removed on success and failure alike; the control file and scripts stay for the caller.
    unlink(data.c_str());
    unlink(control.c_str());
    return rc;
}

// The caller frees the string and removes the directory it lies in. On failure the directory is
// removed here, with any scripts already written to it.
char *_extract_control_file(const char *pkg_path)
{
    if (pkg_path == nullptr || pkg_path[0] == '\0')
        return nullptr;
    std::string tmpl = ostrel::root_path(OSTREL_EXTRACT_TEMPLATE);
    // mkdtemp fills in the name in place, so it needs a writable copy that ends in a NUL.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return nullptr;
    std::string dir = name.data();
    if (read_control_part(pkg_path, dir) != 0) {
        _remove_directory(dir.c_str());
        return nullptr;
    }
    return strdup((dir + "/control").c_str());
}
