// libFuzzer target: any byte string as the policy file, read with every lookup the daemon makes.
// Each lookup must stay inside its buffer, terminate what it writes and return 0.
#include "policy_file.h"
#include "tarnel.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    return 0;
}
