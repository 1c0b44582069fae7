#pragma once
// The package job as a transaction. Before the package tool changes the package root, the
// daemon writes down what it is about to do (the journal) and, for a package that is already
// there, keeps a copy of its files, info files and status stanza beside it (the backup). The
// journal's removal is the commit: until then a kill or a power cut at any moment is undone
// at the next start, back to the old app (an update), no app (a new install), or finished to
// no app (a removal).
//
// Everything lives in OSTREL_TXN_DIR, inside the package root, so that the backup is on the
// package root's file system and takes its place again by a rename:
//   journal       "op <install|update|remove>\nname <package>\nold <version>\nnew <version>\n"
//                 (a version that is not known reads "-"); written whole and flushed to disk
//   backup/app    the app's directory, its files linked, not copied
//   backup/info.<suffix>, backup/stanza   its info files (control, list, maintainer scripts)
//                 and status stanza
//   tool          "<pid> <start time> <boot id>\n" of the package tool run at work, so that a
//                 restarted daemon can end that run (its process group) and nothing else
#include <string>
#include <sys/types.h>

enum txn_op { TXN_INSTALL, TXN_UPDATE, TXN_REMOVE };

struct txn_record {
    txn_op op = TXN_INSTALL;
    std::string name;
    std::string old_version;
    std::string new_version;
};

// Whether the package root holds anything of `name`: its directory, or a status stanza.
bool txn_package_present(const char *name);

// Keeps the present package `name` in the backup. 0, or -1 with nothing kept.
int txn_backup(const char *name);

// Writes the journal whole and durably; the backup (when there is one) is on disk first.
// 0, or -1 (then nothing may be changed).
int txn_begin(const txn_record &rec);

// The change is done: what the package tool wrote is flushed, the journal goes, then the
// backup.
void txn_commit();

// Undoes (or, for a removal, finishes) the journalled change to a whole state, then ends the
// transaction as txn_commit does. Without a journal only a stale backup goes. Returns the
// journal's record in `rec` when there was one; false when there was none.
bool txn_settle(txn_record *rec);

// Removes what the package root holds of `name`: its whole directory (with what the app
// wrote itself), info files and status stanza.
void txn_remove_package(const char *name);

// The package tool run at work: recorded when it starts, forgotten when it ends.
void txn_tool_started(pid_t pid);
void txn_tool_ended();

// At start-up: ends the package tool run that an earlier daemon left at work (its process
// group, checked against the recorded start time and boot), and waits for it to go.
void txn_end_stale_tool();

// The names of the package tool's work directories ("opkg-XXXXXX" in /tmp) present now.
std::string txn_work_dirs();
// Removes the work directories present now but not in `before`.
void txn_remove_new_work_dirs(const std::string &before);
