// Reader of the operator's policy file and the rules that turn its values into settings.
#include "policy_file.h"

#include "tarnel.h"

#include <climits>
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

void tarnel_findKeyValue(FILE *file, const char *model, const char *key, const char *mac, int count,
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

int tarnel_getKeyValueStr(FILE *file, const char *model, const char *key, const char *mac,
                          int count, char *out, int size)
{
    TLOG(TRACE, "enter tarnel_getKeyValueStr");
    if (file == nullptr || model == nullptr || out == nullptr || key == nullptr || key[0] == '\0' ||
        size <= 0) {
        TLOG(ERROR, "tarnel_getKeyValueStr check param error");
        return -1;
    }
    rewind(file);
    tarnel_findKeyValue(file, model, key, mac, count, out, size);
    return 0;
}

uint32_t tarnel_decimal_value(const char *text)
{
    uint64_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

int32_t tarnel_text_to_int(const char *text)
{
    const char *p = text != nullptr ? text : "";
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t v = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v >= limit) {
            v = limit;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -v : v);
}

namespace
{

// A decimal field within [lo, hi], as *value; false when empty, not decimal or out of range.
bool decimal_in_range(const char *field, uint32_t lo, uint32_t hi, uint32_t *value)
{
    if (!tarnel_is_decimal(field))
        return false;
    uint32_t v = tarnel_decimal_value(field);
    if (v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

void apply_flag(const char *field, uint8_t *flag)
{
    if (strcmp(field, "N") == 0)
        *flag = 0;
    else if (strcmp(field, "Y") == 0)
        *flag = 1;
}

} // namespace

void tarnel_apply_policy_settings()
{
    const tarnel_policy_file &pf = g_policy_file;
    uint32_t v = 0;
    if (decimal_in_range(pf.dlPolicyHour, 0, 23, &v))
        g_up_mdm.dlPolicyHour = v;
    if (decimal_in_range(pf.dlPolicyDuration, 60, 1440, &v))
        g_up_mdm.dlPolicyDuration = v - v % 60;
    if (decimal_in_range(pf.checkHour, 0, 23, &v))
        g_up_mdm.checkHour = v;
    if (decimal_in_range(pf.checkDuration, 60, 1440, &v))
        g_up_mdm.checkDuration = v;
    apply_flag(pf.autoEnable, &g_up_mdm.autoEnable);
    apply_flag(pf.forceUpEnable, &g_up_mdm.forceUpEnable);
    apply_flag(pf.onlineEnable, &g_up_mdm.onlineEnable);
    if (decimal_in_range(pf.dlTimeout, 60, 7200, &v))
        g_dl_timeout = v;
}
