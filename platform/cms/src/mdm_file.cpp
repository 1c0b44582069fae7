// The data-model file: key=value lines under the root, with documented defaults.
#include "cms_internal.h"

#include <cstring>

namespace cms
{

namespace
{

// Keeps the configuration as an ordered list of key and value strings and converts it to and from
// the file's text. mdm_load is the start-up path: it reads the file, fills gaps from kDefaults and
// writes back only if something was added. mdm_read and mdm_store are the plain halves used
// afterwards, and mdm_value looks up a single key. These functions take no lock themselves, so a
// caller that reads, changes and stores must hold it throughout.
struct Default {
    const char *key;
    const char *value;
    const char *comment; // written above the key in a new file
};

// The defaults a new data-model file gets; keys missing from an existing file are added.
const Default kDefaults[] = {
    {"log.level", "Error", "level every program starts with: Error, Notice or Debug"},
    {"device.regionCode", "0", "devCtl_getRegionCode (decimal or 0x hex; empty: none)"},
    {"device.baseMac", "02:00:00:00:00:01", "devCtl_getBaseMacAddress"},
    {"device.defaultPolicyUrl", "http://127.0.0.1:8080/upgrade", "rg_getUpgradePolicyURL"},
    {"system.crondRestart", "", "run through /bin/sh by rut_hg_restart_crond (empty: nothing)"},
    {"autoUpgrade.autoEnable", "1", "object 3148"},
    {"autoUpgrade.forceUpEnable", "1", nullptr},
    {"autoUpgrade.webAutoEnable", "1", nullptr},
    {"autoUpgrade.onlineEnable", "0", nullptr},
    {"autoUpgrade.policyUrl", "http://127.0.0.1:8080/upgrade", nullptr},
    {"autoUpgrade.dlPolicyHour", "2", nullptr},
    {"autoUpgrade.dlPolicyDuration", "120", nullptr},
    {"autoUpgrade.checkHour", "3", nullptr},
    {"autoUpgrade.checkDuration", "120", nullptr},
    {"autoUpgrade.logLevel", "Error", nullptr},
    {"autoUpgrade.caBundle", "/etc/ssl/certs/ca-certificates.crt",
     "CA bundle for https firmware addresses (a path on the gateway)"},
    {"deviceInfo.manufacturer", "Host", "object 1002"},
    {"deviceInfo.modelName", "HOSTGW", nullptr},
    {"deviceInfo.softwareVersion", "V1.0.0", nullptr},
    {"deviceInfo.hardwareVersion", "HW1", nullptr},
    {"deviceInfo.serialNumber", "0000000001", nullptr},
    {"time.enable", "1", "object 1045"},
    {"time.status", "Synchronized", nullptr},
    {"time.NTPServer1", "127.0.0.1", nullptr},
};

// Example: "  log.level " has b = 2 and e = 10, so 9 characters are kept.
std::string trim(std::string s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

// Clears kv first. On -1, err holds the offending line and kv the pairs read before it. A repeated
// key keeps its first position but takes the last value.
int parse_key_values(const std::string &text, KeyValues &kv, std::string &err)
{
    kv.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts; pos then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // Splits at the first '=', so a value may contain more of them: "a = b=c" gives key "a"
        // and value " b=c", leading space included.
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
        // Catches both a line without '=' and one with nothing before it, such as "=x"; this also
        // keeps eq + 1 below from being used with npos.
        if (key.empty()) {
            err = line;
            return -1;
        }
        // The value is kept as written after '=' (only the line end is taken off).
        kv_put(kv, key.c_str(), line.substr(eq + 1));
    }
    return 0;
}

// Comments are not part of kv, so those added to the file by hand are lost at the next store; only
// the ones in kDefaults are produced again. Values must not contain line breaks, which store_field
// ensures for objects.
std::string format_key_values(const KeyValues &kv)
{
    std::string out = "# Host data model of the management platform: key=value, one a line.\n";
    for (const auto &p : kv) {
        for (const Default &d : kDefaults) {
            if (d.comment != nullptr && p.first == d.key)
                out += "# " + std::string(d.comment) + "\n";
        }
        out += p.first + "=" + p.second + "\n";
    }
    return out;
}

// The result points into kv, so use or copy it before kv is changed or destroyed.
const std::string *kv_find(const KeyValues &kv, const char *key)
{
    for (const auto &p : kv) {
        if (p.first == key)
            return &p.second;
    }
    return nullptr;
}

// Replacing in place keeps keys unique and the file's order stable; new keys go to the end.
void kv_put(KeyValues &kv, const char *key, const std::string &value)
{
    for (auto &p : kv) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    kv.emplace_back(key, value);
}

// Adds no defaults, and a file that cannot be read is an error here, unlike in mdm_load.
int mdm_read(KeyValues &kv)
{
    std::string text, err;
    if (read_file(root_path(CMS_MDM_FILE), text) != 0)
        return -1;
    if (parse_key_values(text, kv, err) != 0) {
        log_log(LOG_LEVEL_ERR, "mdm_read", __LINE__, "malformed line in %s: %s", CMS_MDM_FILE,
                err.c_str());
        return -1;
    }
    return 0;
}

// Returns true if kv changed, which tells mdm_load to write the file. A key present with an empty
// value counts as set and is left alone.
bool add_defaults(KeyValues &kv)
{
    bool added = false;
    for (const Default &d : kDefaults) {
        if (kv_find(kv, d.key) == nullptr) {
            kv_put(kv, d.key, d.value);
            added = true;
        }
    }
    return added;
}

int mdm_load(KeyValues &kv)
{
    std::string text;
    bool exists = read_file(root_path(CMS_MDM_FILE), text) == 0;
    // A malformed file stops the load instead of being overwritten with defaults, so its contents
    // stay for repair.
    if (exists && mdm_read(kv) != 0)
        return -1;
    if (!exists)
        kv.clear();
    return add_defaults(kv) ? mdm_store(kv) : 0;
}

int mdm_store(const KeyValues &kv)
{
    return write_file_atomic(root_path(CMS_MDM_FILE), format_key_values(kv), 0644);
}

// Reads the file on each call and needs no cmsMdm_init, so cmsLog_initWithName can use it early. A
// missing key yields dflt, not the entry in kDefaults.
std::string mdm_value(const char *key, const char *dflt)
{
    KeyValues kv;
    if (mdm_read(kv) != 0)
        return dflt;
    const std::string *v = kv_find(kv, key);
    return v != nullptr ? *v : std::string(dflt);
}

} // namespace cms
