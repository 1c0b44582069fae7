#pragma once
// The control file of a package, read by field name the way the package tool reads it: a line
// that begins with the exact name and a colon, of any length. Every reading of a control field
// in the daemon goes through here, so the name that is checked is the name that is installed.
#include <string>
#include <string_view>

// The value of the first line that begins with `key` followed by ':', with the white space
// around it trimmed. Lines may end in "\n" or "\r\n" and be of any length; a line that begins
// with a blank continues the field before it and is never a field of its own. False when no
// line has the key.
bool control_value(std::string_view text, std::string_view key, std::string *value);

// The same for the control file at `path`: a new string, or null when the file cannot be read
// or has no such line.
char *control_file_value(const char *path, const char *key);

// The control file that the daemon hands on for a control text it accepted: one line
// "Name: value" per field, the first line of each name only, continuation lines and lines
// that are not fields left out. The fields that the daemon reads come first (Package,
// Version, Architecture, Maintainer, Disable, as present), so that a reader that matches
// a name as a prefix finds them alike; other fields whose names begin with one of those, and
// the fields that the package tool writes itself, are dropped. False when the text holds a
// NUL byte, which readers of C strings would cut at.
bool control_rewrite(std::string_view text, std::string *out);
