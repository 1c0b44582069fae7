// Reader of the operator's policy file and the rules that turn its values into settings.
#include "policy_file.h"

#include "tarnel.h"
#include "text.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace
{

// Line buffer: a line of more characters than it holds (499) is refused whole.
constexpr int kLineBuf = 500;
const char kBom[] = "\xEF\xBB\xBF";

struct scan_state {
    bool in_section = false;
    bool counting = false;
    int n = 0;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

bool is_comment(const char *line)
{
    return *skip_blanks(line) == '#';
}

// True when the line begins, after blanks, with `key`: a key counts only there.
bool starts_with_key(const char *line, const char *key)
{
    return tarnel_starts_with(skip_blanks(line), key);
}

// Reads the next line into `line`. A line longer than the buffer is read to its end and
// reported through *too_long instead of being cut into pieces. False at the end of the file.
bool read_line(FILE *file, char (&line)[kLineBuf], bool *too_long)
{
    *too_long = false;
    // fgets writes the last byte only when it filled the buffer; a line may hold NUL bytes,
    // so the text itself cannot tell.
    line[kLineBuf - 1] = 'x';
    if (fgets(line, sizeof line, file) == nullptr)
        return false;
    if (line[kLineBuf - 1] != '\0' || line[kLineBuf - 2] == '\n')
        return true;
    int c = getc(file);
    if (c == EOF)
        return true; // the last line, without a line end
    if (c == '\n')
        return true; // exactly as long as the buffer holds
    *too_long = true;
    while (c != EOF && c != '\n')
        c = getc(file);
    return true;
}

// The section name of a header line: the text from its second character up to its last
// character before the line end, which is the closing bracket. A carriage return and blanks
// before the line end do not count.
const char *header_name(char *line)
{
    size_t len = strlen(line);
    size_t cut;
    if (len > 0 && line[len - 1] == '\n') {
        --len;
        while (len > 0 && (line[len - 1] == '\r' || is_blank(line[len - 1])))
            --len;
        cut = len > 0 ? len - 1 : 0;
    } else {
        cut = len >= 2 ? len - 2 : 0; // the last line, without a line end
    }
    line[cut] = '\0';
    return cut >= 1 ? line + 1 : line;
}

// Copies `src` into `dst` of width `dlen`; a text that does not fit is refused (logged), and
// `dst` is left empty: nothing cut is ever used.
void copy_whole(char *dst, const char *src, size_t srclen, int dlen, const char *key)
{
    if (srclen > static_cast<size_t>(dlen - 1)) {
        TLOG_AS("tarnel_findKeyValue", ERROR, "%s value longer than %d characters, ignored", key,
                dlen - 1);
        dst[0] = '\0';
        return;
    }
    memcpy(dst, src, srclen);
    dst[srclen] = '\0';
}

// Header handling. Returns true when the scan must stop.
bool on_header(char *line, const scan_state &st, const char *model, const char *key, char *out,
               int size, bool *matched)
{
    *matched = false;
    const char *name = header_name(line);
    if (st.in_section)
        return true;
    if (strcmp(name, model) != 0)
        return false;
    *matched = true;
    if (strcmp(key, "MODEL") == 0) {
        copy_whole(out, name, strlen(name), size, key);
        return true;
    }
    return false;
}

// MAC list line. Returns true when the scan must stop.
bool on_mac_line(const char *line, scan_state &st, const char *mac, int count, char *out, int size)
{
    if (starts_with_key(line, "MACCOUNT")) {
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
    if (!starts_with_key(line, key))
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
    copy_whole(out, value.data(), value.size(), size, key);
    return false;
}

} // namespace

void tarnel_findKeyValue(FILE *file, const char *model, const char *key, const char *mac, int count,
                         char *out, int size)
{
    const bool mac_list = strcmp(key, "MACLIST") == 0;
    scan_state st;
    char buf[kLineBuf];
    bool too_long = false;
    for (int number = 1; read_line(file, buf, &too_long); ++number) {
        if (too_long)
            continue; // reported by tarnel_report_long_lines
        // A byte-order mark before the first line is not part of it.
        char *line = number == 1 && tarnel_starts_with(buf, kBom) ? buf + strlen(kBom) : buf;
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

void tarnel_report_long_lines(FILE *file)
{
    rewind(file);
    char buf[kLineBuf];
    bool too_long = false;
    for (int number = 1; read_line(file, buf, &too_long); ++number) {
        if (too_long)
            TLOG(ERROR, "policy line %d longer than %d characters, ignored", number, kLineBuf - 1);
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
