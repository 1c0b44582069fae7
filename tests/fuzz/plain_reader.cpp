// The policy reader as it read files before it learned the traits of files saved in the
// field (CR-LF line ends, a byte-order mark, blanks after a header, keys inside other lines,
// lines and values too long). The fuzz target holds the daemon's reader to its results on
// every file without those traits.
#include "plain_reader.h"

#include <cstring>
#include <string_view>
#include <strings.h>

namespace
{

// fgets buffer: a longer line is read as several lines.
constexpr int kLineBuf = 500;

struct scan_state {
    bool in_section = false;
    bool counting = false;
    int n = 0;
};

bool is_comment(const char *line)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p == '#';
}

// Cuts `src` to at most dlen - 1 characters into `dst` and terminates it.
void copy_cut(char *dst, const char *src, size_t srclen, int dlen)
{
    size_t n = srclen;
    if (n > static_cast<size_t>(dlen - 1))
        n = static_cast<size_t>(dlen - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Header handling. Returns true when the scan must stop.
bool on_header(char *line, const scan_state &st, const char *model, const char *key, char *out,
               int size, bool *matched)
{
    *matched = false;
    // The header is "[name]\n": the name runs up to the last two characters.
    size_t len = strlen(line);
    size_t cut = len >= 2 ? len - 2 : 0;
    line[cut] = '\0';
    if (st.in_section)
        return true;
    const char *name = cut >= 1 ? line + 1 : line;
    if (strcmp(name, model) != 0)
        return false;
    *matched = true;
    if (strcmp(key, "MODEL") == 0) {
        copy_cut(out, name, strlen(name), size);
        return true;
    }
    return false;
}

// MAC list line. Returns true when the scan must stop.
bool on_mac_line(const char *line, scan_state &st, const char *mac, int count, char *out, int size)
{
    if (strstr(line, "MACCOUNT") != nullptr) {
        st.counting = true;
        st.n = 0;
        return false;
    }
    ++st.n;
    if (st.counting && st.n > count)
        return true;
    if (mac == nullptr || strncasecmp(line, mac, static_cast<size_t>(size)) != 0)
        return false;
    size_t n = strnlen(line, static_cast<size_t>(size));
    memcpy(out, line, n);
    out[n] = '\0';
    return true;
}

// Key line. Returns true when the scan must stop.
bool on_key_line(const char *line, const char *key, char *out, int size)
{
    if (strstr(line, key) == nullptr)
        return false;
    const char *eq = strchr(line, '=');
    if (eq == nullptr)
        return true;
    std::string_view value(eq + 1);
    size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return false;
    value.remove_prefix(first);
    size_t last = value.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos)
        return false;
    value = value.substr(0, last + 1);
    copy_cut(out, value.data(), value.size(), size);
    return false;
}

} // namespace

void plain_find(FILE *file, const char *model, const char *key, const char *mac, int count,
                char *out, int size)
{
    const bool mac_list = strcmp(key, "MACLIST") == 0;
    scan_state st;
    char line[kLineBuf];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (is_comment(line))
            continue;
        if (strchr(line, '[') != nullptr) {
            bool matched = false;
            if (on_header(line, st, model, key, out, size, &matched))
                return;
            if (matched)
                st.in_section = true;
            continue;
        }
        if (!st.in_section)
            continue;
        bool stop = mac_list ? on_mac_line(line, st, mac, count, out, size)
                             : on_key_line(line, key, out, size);
        if (stop)
            return;
    }
}
