// The package job's journal and backup, and the record of the package tool run at work.
// 32-bit builds: inode numbers, directory offsets and sizes of large file systems.
#define _FILE_OFFSET_BITS 64
#include "journal.h"

#include "holders.h"
#include "paths.h"
#include "pkg_helpers.h"
#include "proc_ident.h"
#include "text.h"
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The journal, the backup and the tool record share this one directory under the package root.
std::string txn_path(const char *rel)
{
    return ostrel::root_path(OSTREL_TXN_DIR) + "/" + rel;
}

std::string app_dir(const char *name)
{
    return ostrel::root_path(OSTREL_APPS_DIR) + "/" + name;
}

// The package tool's files of a package in its info directory: "<name>.<suffix>".
const char *const kInfoSuffixes[] = {"control", "list", "preinst", "postinst", "prerm", "postrm"};

std::string info_file(const char *name, const char *suffix)
{
    return ostrel::root_path(OSTREL_INFO_DIR) + "/" + name + "." + suffix;
}

std::string kept_info(const char *suffix)
{
    return txn_path("backup/info.") + suffix;
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Appends to `*text`, so callers pass an empty string. An empty file is a success; a read error
// returns false and may leave part of the content behind.
bool read_text(const std::string &path, std::string *text)
{
    fd_holder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        text->append(buf, static_cast<size_t>(n));
    return n == 0;
}

int write_text(const std::string &path, const std::string &text)
{
    return write_file_durably(path, path + OSTREL_TEMP_SUFFIX, text, 0644);
}

void mkdirs(const std::string &path)
{
    // Each prefix ending at a slash is made in turn: "/a/b" makes "/a", then "/a/b". Starting at 1
    // skips the leading slash. Errors are ignored, since a directory that exists is the normal
    // case; a real failure shows in the first write below it.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/')
            mkdir(path.substr(0, at).c_str(), 0755);
    }
}

// Flushes the package root's file system: what was written before is on disk after.
void sync_root()
{
    fd_holder fd(
        open(ostrel::root_path(OSTREL_APPS_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        syncfs(fd.get());
}

// Makes changes to the directory's entries, such as an unlink, last through a power loss.
void fsync_dir(const std::string &path)
{
    fd_holder fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        fsync(fd.get());
}

// Splits the status file into the stanza of `name` (its separator line included) and the rest.
void split_status(const std::string &status, const char *name, std::string *stanza,
                  std::string *rest)
{
    std::string header = std::string("Package: ") + name;
    bool in = false;
    size_t at = 0;
    while (at < status.size()) {
        // `end` lies past the newline, so the two outputs together keep each byte of the input; a
        // last line without a newline runs to the end of the text.
        size_t end = status.find('\n', at);
        end = end == std::string::npos ? status.size() : end + 1;
        std::string_view line(status.data() + at, end - at);
        // A stanza lasts until the next "Package: " line, which is why the blank line after it
        // goes with it. The whole line is compared, so "foo" does not match "Package: foo-bar".
        // Lines before the first header go to `rest`.
        if (starts_with(line, "Package: ")) {
            std::string_view bare = line.substr(0, line.find('\n'));
            in = bare == header;
        }
        (in ? stanza : rest)->append(line);
        at = end;
    }
}

std::string status_path()
{
    return ostrel::root_path(OSTREL_STATUS_FILE);
}

// Puts `stanza` in place of the status file's stanza of `name`.
void replace_stanza(const char *name, const std::string &stanza)
{
    std::string status, old, rest;
    // An empty stanza means the package has no entry, so an unreadable status file needs no
    // change. With a stanza to restore, the file is written even if it could not be read.
    if (!read_text(status_path(), &status) && stanza.empty())
        return;
    split_status(status, name, &old, &rest);
    // The stanza goes to the end and needs a blank line before it: a rest ending in "x\n" gains
    // one newline, a rest ending in "x" gains two.
    if (!stanza.empty() && !rest.empty() && !ends_with(rest, "\n\n"))
        rest += ends_with(rest, "\n") ? "\n" : "\n\n";
    write_file_durably(status_path(), ostrel::root_path(OSTREL_STATUS_SCRATCH), rest + stanza,
                       0644);
}

// Makes `dst` a tree like `src`: directories made afresh, symbolic links copied, everything
// else linked (the package tool replaces a file by unlinking it, which leaves the link here
// intact).
int link_tree(const std::string &src, const std::string &dst)
{
    struct stat st;
    // mkdir fails when `dst` exists, so the target must be absent. Hard links also need both trees
    // on one file system. A failure leaves a partial tree, which txn_backup removes.
    if (lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        mkdir(dst.c_str(), st.st_mode & 07777) != 0)
        return -1;
    dir_holder d(opendir(src.c_str()));
    if (!d.valid())
        return -1;
    while (struct dirent *ent = readdir(d.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0)
            continue;
        std::string from = src + "/" + ent->d_name;
        std::string to = dst + "/" + ent->d_name;
        // The link itself is examined, so a symbolic link to a directory is copied and not
        // descended into.
        if (lstat(from.c_str(), &st) != 0)
            return -1;
        int rc = 0;
        if (S_ISDIR(st.st_mode)) {
            rc = link_tree(from, to);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink adds no terminator, hence the byte held back for it.
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            rc = n > 0 ? symlink(target, to.c_str()) : -1;
        } else {
            rc = link(from.c_str(), to.c_str());
        }
        if (rc != 0)
            return -1;
    }
    return 0;
}

// Keeps a copy of `from` (when there is one) as `to`.
int keep_copy(const std::string &from, const std::string &to)
{
    std::string text;
    // A missing source is a success without a copy; put_back later reads that absence as "remove
    // the file".
    if (!exists(from))
        return 0;
    return read_text(from, &text) ? write_text(to, text) : -1;
}

// Puts a kept copy back in place, or removes `path` when there was none.
void put_back(const std::string &kept, const std::string &path)
{
    std::string text;
    if (read_text(kept, &text))
        write_text(path, text);
    else
        unlink(path.c_str());
}

void remove_backup()
{
    _remove_directory(txn_path("backup").c_str());
}

// The old package back in place of whatever the package tool made of it. Every step can be
// repeated: the app directory is renamed back once, and a marker says whether there was one.
void restore_backup(const char *name)
{
    std::string kept = txn_path("backup/app");
    // With the marker and the kept tree, the tree replaces the app directory. With the marker
    // alone, an earlier interrupted run has already renamed it, so the directory stays. Without
    // the marker the old package had no directory, and whatever is there now goes.
    if (exists(txn_path("backup/had-app"))) {
        if (exists(kept)) {
            _remove_directory(app_dir(name).c_str());
            std::rename(kept.c_str(), app_dir(name).c_str());
        }
    } else {
        _remove_directory(app_dir(name).c_str());
    }
    for (const char *suffix : kInfoSuffixes)
        put_back(kept_info(suffix), info_file(name, suffix));
    std::string stanza;
    // If the kept stanza is empty, replace_stanza drops the package's entry.
    read_text(txn_path("backup/stanza"), &stanza);
    replace_stanza(name, stanza);
}

bool parse_journal(const std::string &text, txn_record *rec)
{
    std::istringstream in(text);
    std::string line;
    bool have_op = false;
    while (std::getline(in, line)) {
        // The key ends at the first space, so "name foo" gives "name" and "foo". Unknown keys are
        // skipped.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "op") {
            have_op = true;
            if (value == "install")
                rec->op = TXN_INSTALL;
            else if (value == "update")
                rec->op = TXN_UPDATE;
            else if (value == "remove")
                rec->op = TXN_REMOVE;
            else
                have_op = false;
        } else if (key == "name") {
            rec->name = value;
        } else if (key == "old") {
            rec->old_version = value;
        } else if (key == "new") {
            rec->new_version = value;
        }
    }
    // The name becomes part of paths that are removed, so a journal without a known op or a plain
    // name is rejected before anything acts on it.
    return have_op && is_plain_name(rec->name.c_str());
}

const char *op_word(txn_op op)
{
    return op == TXN_UPDATE ? "update" : op == TXN_REMOVE ? "remove" : "install";
}

// A newline inside a value would start another journal line: "1.0\nop remove" would change the op
// when read back.
std::string one_line(const std::string &v)
{
    return v.empty() || v.find('\n') != std::string::npos ? "-" : v;
}

} // namespace

// Either trace is enough, so a package that is half removed still counts as present.
bool txn_package_present(const char *name)
{
    std::string status, stanza, rest;
    read_text(status_path(), &status);
    split_status(status, name, &stanza, &rest);
    return !stanza.empty() || exists(app_dir(name));
}

int txn_backup(const char *name)
{
    // Leftovers would mislead a later restore through a stale marker, and would make link_tree
    // fail on an existing directory.
    remove_backup();
    std::string backup = txn_path("backup");
    mkdirs(backup);
    int rc = 0;
    if (exists(app_dir(name))) {
        rc = write_text(txn_path("backup/had-app"), "");
        if (rc == 0)
            rc = link_tree(app_dir(name), txn_path("backup/app"));
    }
    for (const char *suffix : kInfoSuffixes) {
        if (rc == 0)
            rc = keep_copy(info_file(name, suffix), kept_info(suffix));
    }
    std::string status, stanza, rest;
    read_text(status_path(), &status);
    split_status(status, name, &stanza, &rest);
    if (rc == 0)
        rc = write_text(txn_path("backup/stanza"), stanza);
    if (rc != 0)
        remove_backup();
    return rc;
}

int txn_begin(const txn_record &rec)
{
    mkdirs(ostrel::root_path(OSTREL_TXN_DIR));
    // The backup must be on disk before the journal that relies on it, so an update calls
    // txn_backup first. Otherwise a power loss could leave a journal pointing at an incomplete
    // backup.
    sync_root();
    std::string text = std::string("op ") + op_word(rec.op) + "\nname " + rec.name + "\nold " +
                       one_line(rec.old_version) + "\nnew " + one_line(rec.new_version) + "\n";
    return write_text(txn_path("journal"), text);
}

void txn_commit()
{
    // The order matters: the finished change is flushed, then the journal goes durably, then the
    // backup. Were the backup removed first, a crash would leave an update journal without its
    // marker, and restore_backup would delete the app directory.
    sync_root();
    unlink(txn_path("journal").c_str());
    fsync_dir(ostrel::root_path(OSTREL_TXN_DIR));
    remove_backup();
}

bool txn_settle(txn_record *rec)
{
    std::string text;
    // Without a journal no change was under way, so a backup found here is a leftover or was never
    // put to use.
    if (!read_text(txn_path("journal"), &text)) {
        remove_backup();
        return false;
    }
    if (!parse_journal(text, rec)) {
        txn_commit();
        return false;
    }
    // An update goes back to the old package. An install is undone and a removal is finished by
    // the same step, removing the package. The journal stays until txn_commit, so a crash in
    // between repeats the work at the next call.
    if (rec->op == TXN_UPDATE)
        restore_backup(rec->name.c_str());
    else
        txn_remove_package(rec->name.c_str());
    txn_commit();
    return true;
}

void txn_remove_package(const char *name)
{
    remove_app_files(name);
    for (const char *suffix : kInfoSuffixes)
        unlink(info_file(name, suffix).c_str());
    remove_app_from_status(name);
}

// Written without a flush: a process group does not outlive a reboot, so a record lost with the
// power had nothing left to end.
void txn_tool_started(pid_t pid)
{
    mkdirs(ostrel::root_path(OSTREL_TXN_DIR));
    std::string text = group_record(pid) + "\n";
    std::string path = txn_path("tool");
    fd_holder fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.valid())
        write_all(fd.get(), text.data(), text.size());
}

void txn_tool_ended()
{
    unlink(txn_path("tool").c_str());
}

// Must come before txn_settle at start-up, or a tool still running could alter the files being
// restored. The record is dropped whether or not a group was ended.
void txn_end_stale_tool()
{
    std::string text;
    if (!read_text(txn_path("tool"), &text))
        return;
    pid_t pgid = group_of_record(text);
    if (pgid > 0 && end_recorded_group(text))
        OLOG(4, "ended the package tool run %d left at work\n", static_cast<int>(pgid));
    txn_tool_ended();
}

std::string txn_work_dirs()
{
    std::string names;
    dir_holder d(opendir(ostrel::root_path("/tmp").c_str()));
    if (!d.valid())
        return names;
    while (struct dirent *ent = readdir(d.get())) {
        // Eleven characters are the five of "opkg-" and six more, as in "opkg-aB3xYz".
        if (starts_with(ent->d_name, "opkg-") && std::strlen(ent->d_name) == 11)
            names += std::string(ent->d_name) + "\n";
    }
    return names;
}

// `before` is the txn_work_dirs list taken ahead of the tool run; directories named in it are left
// alone.
void txn_remove_new_work_dirs(const std::string &before)
{
    std::istringstream now(txn_work_dirs());
    std::string name;
    while (std::getline(now, name)) {
        if (before.find(name + "\n") != std::string::npos)
            continue;
        std::string path = ostrel::root_path("/tmp") + "/" + name;
        struct stat st;
        // lstat makes a symbolic link of that name fail the directory test, so its target is not
        // touched.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            _remove_directory(path.c_str());
    }
}
