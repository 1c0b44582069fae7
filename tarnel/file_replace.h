#pragma once
// Files the daemon rewrites are replaced whole: the new text goes to a temporary file next to
// the old one ("<dir>/.<name>.tmp.<pid>"), is flushed to storage, and takes the old one's
// place by a rename, whose directory is flushed too. A crash or a kill leaves the old file or
// the new one, never a torn one; what it can leave is a temporary file, removed at start-up.
#include <string>

// Replaces `path` by `text` (mode 0644); 0, or -1 with the old file untouched.
int tarnel_replace_file(const std::string &path, const std::string &text);
// Shell command that replaces `path` by `line` and a line feed, the same way; both go to the
// shell as single quoted literal words.
std::string tarnel_replace_file_command(const std::string &path, const std::string &line);
// Removes the temporary files that writers which no longer run left next to the files the
// daemon rewrites (state file, marker file, crontab).
void tarnel_remove_stale_temps();
