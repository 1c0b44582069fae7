// The upgrade decision: is the fetched policy meant for this device, and is its firmware due.
#include "config.h"
#include "file_replace.h"
#include "holders.h"
#include "paths.h"
#include "policy_file.h"
#include "policy_retrieval.h"
#include "shell_quote.h"
#include "tarnel.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// The decision's lines are logged under the name of its entry point.
const char PARSE[] = "tarnel_parse_policy";

// A line that ends the evaluation without an acceptable offer; a manual upgrade repeats it.
#define REFUSE(level, text)                                                                        \
    do {                                                                                           \
        TLOG_AS(PARSE, level, text);                                                               \
        g_offer_verdict = text;                                                                    \
    } while (0)

struct policy_field {
    const char *key;
    char *buf;
    int size;
    const char *label; // nullptr: not logged
};

#define POLICY_FIELD(key, member, label)                                                           \
    {                                                                                              \
        key, g_policy_file.member, static_cast<int>(sizeof g_policy_file.member), label            \
    }

const policy_field kPolicyFields[] = {
    POLICY_FIELD("AUTOENABLE", autoEnable, "autoEnable"),
    POLICY_FIELD("FORCEUPENABLE", forceUpEnable, "forceUpEnable"),
    POLICY_FIELD("ONLINEENABLE", onlineEnable, "onlineEnable"),
    POLICY_FIELD("VERCHECK", checkVerEn, "checkVerEn"),
    POLICY_FIELD("FWINVER", fwINVersion, "fwINVersion"),
    POLICY_FIELD("FWCSVER", fwCSVersion, "fwCSVersion"),
    POLICY_FIELD("FWURL", fwUrl, "fwUrl"),
    POLICY_FIELD("RBHOUR", rebootHour, "rebootHour"),
    POLICY_FIELD("DLPOLICYHOUR", dlPolicyHour, "dlPolicyHour"),
    POLICY_FIELD("DLPOLICYDURATION", dlPolicyDuration, "dlPolicyDuration"),
    POLICY_FIELD("CHECKHOUR", checkHour, "checkHour"),
    POLICY_FIELD("CHECKDURATION", checkDuration, "checkDuration"),
    POLICY_FIELD("DLTIMEOUT", dlTimeout, "dlTimeout"),
    POLICY_FIELD("REBOOT", rebootType, "rebootType"),
    POLICY_FIELD("MACSEGCHECK", macSegCheck, nullptr),
    POLICY_FIELD("MACSEGSTART", macSegStart, nullptr),
    POLICY_FIELD("MACSEGEND", macSegEnd, nullptr),
    POLICY_FIELD("MACCHECK", checkMacEn, "checkMacEn"),
    POLICY_FIELD("MACCOUNT", macCount, "macCount"),
};

bool is(const char *field, const char *text)
{
    return strcmp(field, text) == 0;
}

// The model section; false (logged) when the policy has none for this device.
bool model_matches(FILE *fp, const char *model)
{
    // 16 characters of the section name and the terminator.
    char section[17] = {0};
    tarnel_getKeyValueStr(fp, model, "MODEL", nullptr, 0, section, sizeof section);
    if (section[0] == '\0' || strcmp(section, model) != 0) {
        REFUSE(ERROR, "device model not match, bye bye~");
        return false;
    }
    TLOG_AS(PARSE, TRACE, "device model matched");
    return true;
}

// The board identifier; false (logged) when the policy names none or another one.
bool board_matches(FILE *fp, const char *model)
{
    char policy_board[16] = {0};
    tarnel_getKeyValueStr(fp, model, "BOARDID", nullptr, 0, policy_board, sizeof policy_board);
    if (policy_board[0] == '\0') {
        REFUSE(ERROR, "no board id in policy file, bye bye~");
        return false;
    }
    char board[24] = {0};
    tarnel_get_boardid(board);
    TLOG_AS(PARSE, TRACE, "board id: %s", board);
    if (strncmp(policy_board, board, sizeof board) != 0) {
        REFUSE(ERROR, "board id not match, bye bye~");
        return false;
    }
    TLOG_AS(PARSE, TRACE, "board id matched");
    return true;
}

// The 19 fields; false (logged) when the offered firmware is not fully described.
bool read_fields(FILE *fp, const char *model)
{
    for (const policy_field &f : kPolicyFields)
        tarnel_getKeyValueStr(fp, model, f.key, nullptr, 0, f.buf, f.size);
    for (const policy_field &f : kPolicyFields) {
        if (f.label != nullptr)
            TLOG_AS(PARSE, TRACE, "%s=%s", f.label, f.buf);
    }
    const tarnel_policy_file &pf = g_policy_file;
    if (pf.fwINVersion[0] == '\0' || pf.fwCSVersion[0] == '\0' || pf.fwUrl[0] == '\0') {
        REFUSE(ERROR, "no version or fw url info in policy file");
        return false;
    }
    return true;
}

void base_mac_text(char out[18])
{
    UINT8 mac[6] = {0};
    devCtl_getBaseMacAddress(mac);
    snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
}

// The MAC list check; false (logged) when the list is on and does not hold the base MAC.
bool mac_list_ok(FILE *fp, const char *model, const char *mac)
{
    const tarnel_policy_file &pf = g_policy_file;
    if (!is(pf.checkMacEn, "Y") || !tarnel_is_decimal(pf.macCount))
        return true;
    const uint32_t count = tarnel_decimal_value(pf.macCount);
    if (count < 1 || count > 50)
        return true;
    char found[20] = {0};
    tarnel_getKeyValueStr(fp, model, "MACLIST", mac, static_cast<int>(count), found, 17);
    if (found[0] == '\0') {
        REFUSE(ERROR, "can not found base mac in policy file, no need upgrade");
        return false;
    }
    TLOG_AS(PARSE, TRACE, "mac check pass");
    return true;
}

int compare_mac(const char *mac, const char *bound);

// The MAC range check; false (logged) when the range is on and the base MAC lies outside.
bool mac_range_ok(const char *mac)
{
    const tarnel_policy_file &pf = g_policy_file;
    if (!is(pf.macSegCheck, "Y") || strlen(pf.macSegStart) < 17 || strlen(pf.macSegEnd) < 17)
        return true;
    if (compare_mac(pf.macSegStart, pf.macSegEnd) > 0)
        TLOG_AS(PARSE, ERROR, "mac segment start %s is above its end %s, no device lies in it",
                pf.macSegStart, pf.macSegEnd);
    if (mac_in_segment(mac, pf.macSegStart, pf.macSegEnd) == 0) {
        REFUSE(ERROR, "can not match mac segment in policy file, no need upgrade");
        return false;
    }
    TLOG_AS(PARSE, TRACE, "mac segment check pass");
    return true;
}

// The policy's own switch of the function; false when it has just been switched off.
bool auto_enable_switch(uint8_t entry_value)
{
    const char *v = g_policy_file.autoEnable;
    if (is(v, "N") && entry_value == 1) {
        REFUSE(DECISION, "disable auto upgrade function");
        tarnel_control_auto_upgrade(0);
        return false;
    }
    if (is(v, "Y") && entry_value == 0) {
        TLOG_AS(PARSE, TRACE, "enable auto upgrade function");
        tarnel_control_auto_upgrade(1);
    }
    return true;
}

// An immediate reboot needs a synchronised clock; false when the time object is unavailable.
bool adjust_reboot_type()
{
    if (!is(g_policy_file.rebootType, "IM"))
        return true;
    tarnel::config_copy time_obj(MDMOID_DEV2_TIME, PARSE, "get MDMOID_DEV2_TIME object failed");
    if (!time_obj)
        return false;
    time_obj.unlock();
    if (cmsUtl_strcmp(time_obj.as<Dev2TimeObject>()->status, "Synchronized") != 0) {
        cmsUtl_strncpy(g_policy_file.rebootType, "SL", sizeof g_policy_file.rebootType);
        TLOG_AS(PARSE, TRACE, "SNTP not synchronized, change rebootType from IM to SL");
    }
    return true;
}

// The first 10 bytes of the running version; false (logged) when it cannot be read.
bool read_current_version(char out[11])
{
    tarnel::unique_file fp(fopen(tarnel::root_path(TARNEL_SVN_INFO).c_str(), "re"));
    if (!fp) {
        REFUSE(ERROR, "open svn_info failed");
        return false;
    }
    size_t n = fread(out, 1, 10, fp.get());
    out[n] = '\0';
    fp.reset();
    TLOG_AS(PARSE, DECISION, "current ver: %s", out);
    return true;
}

int accept()
{
    g_offer_accepted = true;
    g_offer_verdict = "";
    return 1;
}

bool is_newer(const char *offered, const char *current)
{
    return tarnel_is_decimal(offered) && tarnel_text_to_int(offered) > tarnel_text_to_int(current);
}

int decide_version(const char *current)
{
    const tarnel_policy_file &pf = g_policy_file;
    const int state = g_up_conf.state;
    TLOG_AS(PARSE, TRACE, "state: %d", state);
    TLOG_AS(PARSE, TRACE, "new ver: %s", pf.fwINVersion);
    if (state == STATE_WAIT_ACT)
        TLOG_AS(PARSE, TRACE, "last upgrade ver: %.*s",
                static_cast<int>(sizeof g_up_conf.wait_act_ver), g_up_conf.wait_act_ver);
    if (is(pf.checkVerEn, "N")) {
        TLOG_AS(PARSE, DECISION, "no need check version, force upgrade");
        tarnel_set_state(STATE_WAIT_DL);
        return accept();
    }
    const int32_t offered = tarnel_text_to_int(pf.fwINVersion);
    if (!is_newer(pf.fwINVersion, current)) {
        REFUSE(DECISION, "same/lower/unknown version, no need upgrade");
        g_up_conf.state = STATE_IDLE;
        return 0;
    }
    if (state == STATE_IDLE || state == STATE_WAIT_DL || state == STATE_DL_FAIL) {
        TLOG_AS(PARSE, DECISION, "new version found, need upgrade");
        tarnel_set_state(STATE_WAIT_DL);
        return accept();
    }
    if (state != STATE_WAIT_ACT) {
        TLOG_AS(PARSE, DECISION, "state:%d, not normal state!!!!", state);
        g_offer_verdict = "not normal state";
        g_up_conf.state = STATE_IDLE;
        return 0;
    }
    char waiting[sizeof g_up_conf.wait_act_ver + 1] = {0};
    memcpy(waiting, g_up_conf.wait_act_ver, sizeof g_up_conf.wait_act_ver);
    const int32_t last = tarnel_text_to_int(waiting);
    if (offered > last) {
        TLOG_AS(PARSE, DECISION, "new version found, need upgrade");
        tarnel_set_state(STATE_WAIT_DL);
        return accept();
    }
    TLOG_AS(PARSE, DECISION, "state:%d, last upgraded ver:%d, ver in policy:%d, no need upgrade",
            state, static_cast<int>(last), static_cast<int>(offered));
    g_offer_verdict = "the offered version waits in flash already";
    return 0;
}

// Everything after the device information has been read.
int evaluate(const char *model, uint8_t entry_auto)
{
    if (model == nullptr || model[0] == '\0') {
        TLOG_AS(PARSE, ERROR, "can not get modelName");
        return 0;
    }
    TLOG_AS(PARSE, TRACE, "device model: %s", model);
    tarnel::unique_file policy(fopen(tarnel::root_path(TARNEL_POLICY_FILE).c_str(), "re"));
    if (!policy) {
        TLOG_AS(PARSE, ERROR, "open policy file failed");
        return 0;
    }
    // The verdict belongs to the record: a run that ends before it is cleared leaves both.
    memset(&g_policy_file, 0, sizeof g_policy_file);
    g_offer_accepted = false;
    g_offer_verdict = "no decision";
    tarnel_report_long_lines(policy.get());
    if (!model_matches(policy.get(), model) || !board_matches(policy.get(), model) ||
        !read_fields(policy.get(), model))
        return 0;
    char mac[18];
    base_mac_text(mac);
    if (!mac_list_ok(policy.get(), model, mac))
        return 0;
    policy.reset();
    if (!mac_range_ok(mac))
        return 0;

    tarnel_apply_policy_settings();
    tarnel_save();
    if (!auto_enable_switch(entry_auto) || !adjust_reboot_type())
        return 0;
    char current[11];
    if (!read_current_version(current))
        return 0;
    if (g_policy_file.checkVerEn[0] == '\0' || g_policy_file.rebootType[0] == '\0') {
        tarnel_set_state(STATE_WAIT_DL);
        // Not planned for download; by hand only when it is newer than the running one.
        g_offer_accepted = is_newer(g_policy_file.fwINVersion, current);
        g_offer_verdict = g_offer_accepted ? "" : "same/lower/unknown version, no need upgrade";
        return 0;
    }
    return decide_version(current);
}

} // namespace

int tarnel_parse_policy()
{
    TLOG(TRACE, "enter tarnel_parse_policy");
    const uint8_t entry_auto = g_up_mdm.autoEnable;
    const std::string policy_path = tarnel::root_path(TARNEL_POLICY_FILE);
    int result = 0;
    if (access(policy_path.c_str(), F_OK) != 0) {
        TLOG(ERROR, "not found policy file");
        tarnel_log_policy_fetch_failure(__func__);
    } else {
        tarnel::config_copy info(MDMOID_DEV2_DEVICE_INFO, PARSE,
                                 "get MDMOID_DEV2_DEVICE_INFO object failed");
        if (info) {
            info.unlock();
            result = evaluate(info.as<Dev2DeviceInfoObject>()->modelName, entry_auto);
        }
    }
    unlink(policy_path.c_str());
    unlink(tarnel::root_path(TARNEL_WGET_LOG).c_str());
    return result;
}

void tarnel_set_state(int state)
{
    g_up_conf.state = state;
    const tarnel_policy_file &pf = g_policy_file;
    if (pf.fwCSVersion[0] == '\0' || pf.fwINVersion[0] == '\0')
        return;
    std::string line =
        "state=" + std::to_string(state) + " csver=" + pf.fwCSVersion + " inver=" + pf.fwINVersion;
    if (state == STATE_WAIT_ACT)
        line += " lastver=" +
                std::string(g_up_conf.wait_act_ver,
                            strnlen(g_up_conf.wait_act_ver, sizeof g_up_conf.wait_act_ver));
    // The versions come from the downloaded policy: the whole line is one literal word.
    const std::string cmd = tarnel_replace_file_command(tarnel::root_path(TARNEL_STATE_FILE), line);
    rut_doSystemAction("TARNEL_NEW_VER", cmd.c_str());
}

namespace
{

// Reads like fgets into `buf` (at most size - 1 bytes, up to and with the first line end), but
// goes on after a signal: an interrupted read must not become an empty identifier.
void read_first_line(int fd, char *buf, size_t size)
{
    size_t n = 0;
    while (n + 1 < size && memchr(buf, '\n', n) == nullptr) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
    }
    const char *nl = static_cast<const char *>(memchr(buf, '\n', n));
    buf[nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : n] = '\0';
}

// The rest of the output, so that the command never stops on a full pipe.
void drain(int fd)
{
    char sink[256];
    for (;;) {
        ssize_t r = read(fd, sink, sizeof sink);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
    }
}

} // namespace

void tarnel_get_boardid(char *out)
{
    const std::string cmd = "cat " + tarnel::shell_quote(tarnel::root_path(TARNEL_BOARDID).c_str());
    TLOG(TRACE, "cmd=%s", cmd.c_str());
    FILE *p = popen(cmd.c_str(), "re");
    if (p == nullptr) {
        TLOG(ERROR, "open temp file failed");
        return;
    }
    char buf[23] = {0};
    read_first_line(fileno(p), buf, sizeof buf);
    drain(fileno(p));
    pclose(p);
    // A line end or blanks after the identifier are not part of it.
    size_t n = strlen(buf);
    while (n > 0 &&
           (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '\t'))
        buf[--n] = '\0';
    if (buf[0] != '\0')
        cmsUtl_strncpy(out, buf, 24);
}

namespace
{

// Sign of `mac` against `bound` in byte order over the first 17 positions, skipping those at
// which `mac` has a colon; a shorter text ends the walk instead of being read past.
int compare_mac(const char *mac, const char *bound)
{
    for (int i = 0; i < 17; ++i) {
        // Hexadecimal digits compare without case: ff is FF.
        const unsigned char m = static_cast<unsigned char>(toupper((unsigned char)mac[i]));
        const unsigned char b = static_cast<unsigned char>(toupper((unsigned char)bound[i]));
        if (m == ':' && b != '\0')
            continue;
        if (m != b)
            return m > b ? 1 : -1;
        if (m == '\0')
            return 0;
    }
    return 0;
}

} // namespace

int mac_in_segment(const char *mac, const char *start, const char *end)
{
    if (mac == nullptr || start == nullptr || end == nullptr)
        return 0;
    if (compare_mac(mac, start) < 0)
        return 0;
    return compare_mac(mac, end) <= 0 ? 1 : 0;
}
