// libFuzzer target: any byte string as the policy file, read with every lookup the daemon makes.
// Each lookup must stay inside its buffer, terminate what it writes and return 0. The input
// without the traits of files saved in the field must read as the earlier reader read it.
#include "plain_reader.h"
#include "policy_file.h"
#include "tarnel.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" void log_log(CmsLogLevel, const char *, UINT32, const char *, ...) {}

namespace
{

struct lookup {
    const char *key;
    int size;
};

const lookup kLookups[] = {
    {"MODEL", 17},
    {"BOARDID", 16},
    {"AUTOENABLE", 8},
    {"FORCEUPENABLE", 8},
    {"ONLINEENABLE", 8},
    {"VERCHECK", 8},
    {"FWINVER", 16},
    {"FWCSVER", 16},
    {"FWURL", 128},
    {"RBHOUR", 8},
    {"DLPOLICYHOUR", 8},
    {"DLPOLICYDURATION", 8},
    {"CHECKHOUR", 8},
    {"CHECKDURATION", 8},
    {"DLTIMEOUT", 8},
    {"REBOOT", 8},
    {"MACSEGCHECK", 8},
    {"MACSEGSTART", 24},
    {"MACSEGEND", 24},
    {"MACCHECK", 8},
    {"MACCOUNT", 8},
    {"=", 1},
    {"[", 2},
};

// The model names are taken from the first header lines of the input, so that its sections
// can match: the name of the `nth` line that starts with '[', up to its ']'.
void model_of(const uint8_t *data, size_t size, int nth, char *model, size_t width)
{
    model[0] = '\0';
    size_t i = 0;
    for (int seen = 0; i < size; ++i) {
        if ((i == 0 || data[i - 1] == '\n') && data[i] == '[' && seen++ == nth)
            break;
    }
    size_t n = 0;
    for (++i; i < size && n + 1 < width && data[i] != '\n' && data[i] != ']' && data[i] != 0; ++i)
        model[n++] = static_cast<char>(data[i]);
    model[n] = '\0';
}

// Writes into a heap block of exactly `size` bytes (size + 1 for the MAC list), so that a
// write past the limit is caught.
void check_lookup(FILE *fp, const char *model, const char *key, const char *mac, int count,
                  int size, int width)
{
    char *out = static_cast<char *>(malloc(static_cast<size_t>(width)));
    memset(out, 0, static_cast<size_t>(width));
    if (tarnel_getKeyValueStr(fp, model, key, mac, count, out, size) != 0)
        abort();
    if (memchr(out, '\0', static_cast<size_t>(width)) == nullptr)
        abort();
    free(out);
}

// The input without the traits the reader treats apart: no carriage return, no byte-order
// mark, no line of more than 300 bytes, no blank after a header's bracket, a final line end.
std::string plain_text(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    if (in.compare(0, 3, "\xEF\xBB\xBF") == 0)
        in.erase(0, 3);
    std::string out, line;
    for (size_t i = 0; i <= in.size(); ++i) {
        if (i < in.size() && in[i] != '\n') {
            if (in[i] != '\r' && line.size() < 300)
                line += in[i];
            continue;
        }
        if (line.find('[') != std::string::npos) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
        }
        if (i < in.size() || !line.empty())
            out += line + '\n';
        line.clear();
    }
    return out;
}

// True when a line of `text` holds `key` without beginning with it (after blanks): there the
// earlier reader matched and the daemon's does not.
bool key_inside_a_line(const std::string &text, const char *key)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        size_t first = line.find_first_not_of(" \t");
        size_t found = line.find(key);
        if (found != std::string::npos &&
            (first == std::string::npos || line.compare(first, strlen(key), key) != 0))
            return true;
        at = end + 1;
    }
    return false;
}

// One lookup by both readers on the plain text; they must agree unless the earlier one cut
// a value to the field (the daemon refuses it) or the key sits inside a line.
void compare_lookup(const std::string &text, const char *model, const char *key, const char *mac,
                    int count, int size)
{
    const bool mac_list = strcmp(key, "MACLIST") == 0;
    if (key_inside_a_line(text, mac_list ? "MACCOUNT" : key))
        return;
    const size_t width = static_cast<size_t>(size) + 1;
    std::vector<char> earlier(width, 0), now(width, 0);
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (fp == nullptr)
        return;
    plain_find(fp, model, key, mac, count, earlier.data(), size);
    tarnel_getKeyValueStr(fp, model, key, mac, count, now.data(), size);
    fclose(fp);
    if (!mac_list && strlen(earlier.data()) == static_cast<size_t>(size - 1))
        return;
    if (strcmp(earlier.data(), now.data()) != 0)
        abort();
}

void compare_readers(const uint8_t *data, size_t size, int count)
{
    const std::string text = plain_text(data, size);
    if (text.empty())
        return;
    char model[32];
    for (int nth = 0; nth < 2; ++nth) {
        model_of(reinterpret_cast<const uint8_t *>(text.data()), text.size(), nth, model,
                 sizeof model);
        for (const lookup &l : kLookups)
            compare_lookup(text, model, l.key, nullptr, 0, l.size);
        compare_lookup(text, model, "MACLIST", "00:11:22:AA:BB:CC", count, 17);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (fp == nullptr)
        return 0;
    const int count = static_cast<int>(data[size - 1] % 60);
    char model[32];
    for (int nth = 0; nth < 2; ++nth) {
        model_of(data, size, nth, model, sizeof model);
        for (const lookup &l : kLookups)
            check_lookup(fp, model, l.key, nullptr, 0, l.size, l.size);
        check_lookup(fp, model, "MACLIST", "00:11:22:AA:BB:CC", count, 17, 18);
        check_lookup(fp, model, "MACLIST", nullptr, count, 17, 18);
    }
    tarnel_report_long_lines(fp);
    model_of(data, size, 0, model, sizeof model);

    // The fields as the decision reads them, then the rules that apply them.
    memset(&g_policy_file, 0, sizeof g_policy_file);
    tarnel_getKeyValueStr(fp, model, "DLPOLICYDURATION", nullptr, 0, g_policy_file.dlPolicyDuration,
                          sizeof g_policy_file.dlPolicyDuration);
    tarnel_getKeyValueStr(fp, model, "CHECKDURATION", nullptr, 0, g_policy_file.checkDuration,
                          sizeof g_policy_file.checkDuration);
    tarnel_getKeyValueStr(fp, model, "DLTIMEOUT", nullptr, 0, g_policy_file.dlTimeout,
                          sizeof g_policy_file.dlTimeout);
    tarnel_getKeyValueStr(fp, model, "FWINVER", nullptr, 0, g_policy_file.fwINVersion,
                          sizeof g_policy_file.fwINVersion);
    tarnel_apply_policy_settings();
    if (g_up_mdm.dlPolicyDuration != 0 &&
        (g_up_mdm.dlPolicyDuration % 60 != 0 || g_up_mdm.dlPolicyDuration > 1440))
        abort();
    (void)tarnel_text_to_int(g_policy_file.fwINVersion);
    fclose(fp);
    compare_readers(data, size, count);
    return 0;
}
