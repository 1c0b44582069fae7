// Control-file fields by exact name.
#include "pkg_control.h"

#include "holders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace
{

// Splits control text into name and value lines, and both looks up fields and writes the cleaned
// file from the result. Lookup and rewriting share each_field, so they agree on what counts as a
// field. control_file_value reads a whole file and asks control_value; control_rewrite asks
// control_value for the daemon's own fields, then walks the text again for the rest. Names are
// compared with case.
const char kBlanks[] = " \t\n\v\f\r";

// The daemon's own fields, in the order the rewritten file holds them.
const char *const kReadFields[] = {"Package", "Version", "Architecture", "Maintainer", "Disable"};
// Written by the package tool when it installs; a package does not bring them.
const char *const kToolFields[] = {"Status", "Installed-Time"};

// The result is a view into the caller's buffer. For " 1.2\r", b is 1 and e is 3, which gives the
// three characters "1.2".
std::string_view trim(std::string_view s)
{
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos)
        return std::string_view();
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Calls `field(name, value)` for each line that is a field, in order.
template <typename Field> void each_field(std::string_view text, Field field)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t colon = line.find(':');
        // The first colon ends the name, so a value may hold more of them; an empty name is no
        // field.
        if (colon == 0 || colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        // A name holds no blank or control character: " Package:" continues a field.
        bool plain = true;
        for (unsigned char c : name)
            plain = plain && c > 0x20 && c < 0x7f;
        if (plain)
            field(name, trim(line.substr(colon + 1)));
    }
}

// True for "Package" itself and for "Package-Type", but not for "Pack".
bool begins_with_read_field(std::string_view name)
{
    for (const char *f : kReadFields) {
        if (name.substr(0, std::strlen(f)) == f)
            return true;
    }
    return false;
}

bool is_tool_field(std::string_view name)
{
    for (const char *f : kToolFields) {
        if (name == f)
            return true;
    }
    return false;
}

} // namespace

// An empty value still counts as found; without a match `value` keeps what it held.
bool control_value(std::string_view text, std::string_view key, std::string *value)
{
    bool found = false;
    each_field(text, [&](std::string_view name, std::string_view v) {
        if (found || name != key)
            return;
        found = true;
        value->assign(v);
    });
    return found;
}

// The caller frees the result. A field that is present but empty gives "", not null.
char *control_file_value(const char *path, const char *key)
{
    if (path == nullptr || key == nullptr)
        return nullptr;
    file_holder f(std::fopen(path, "re"));
    if (!f.valid())
        return nullptr;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;)
        text.append(buf, n);
    std::string value;
    if (!control_value(text, key, &value))
        return nullptr;
    return strndup(value.data(), value.size());
}

bool control_rewrite(std::string_view text, std::string *out)
{
    if (text.find('\0') != std::string_view::npos)
        return false;
    out->clear();
    // Looking up each name in the whole text fixes the order: "Version: 1", "Package: a",
    // "Package: b" becomes "Package: a", "Version: 1".
    for (const char *f : kReadFields) {
        std::string v;
        if (control_value(text, f, &v))
            *out += std::string(f) + ": " + v + "\n";
    }
    std::set<std::string, std::less<>> seen;
    each_field(text, [&](std::string_view name, std::string_view v) {
        // The emplace comes last, so a name is recorded when it is about to be written, and a
        // repeat of it is dropped.
        if (begins_with_read_field(name) || is_tool_field(name) || !seen.emplace(name).second)
            return;
        out->append(name).append(": ").append(v).append("\n");
    });
    return true;
}
