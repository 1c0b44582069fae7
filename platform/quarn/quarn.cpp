// The platform's facts live in one small text file under the root directory,
// "/etc/quarn/platform.info", with lines "key=value":
//   version=<platform version>
//   device_type=<device type>
//   hw_version=<hardware version>
//   serial_number=<serial number>
// The file, and each key, may be absent.
#include "quarn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

const char k_info_file[] = "/etc/quarn/platform.info";
const char k_no_version[] = "unknown";

std::string info_path()
{
    const char *root = std::getenv("GATEWAY_ROOT");
    if (root == nullptr || root[0] == '\0' || std::strcmp(root, "/") == 0)
        return k_info_file;
    return std::string(root) + k_info_file;
}

struct file_closer {
    FILE *f;
    ~file_closer()
    {
        if (f != nullptr)
            std::fclose(f);
    }
};

// Value of `key` in the info file as a new string, or null. `found_file` tells whether the
// file could be read at all.
char *read_value(std::string_view key, bool *found_file)
{
    file_closer in{std::fopen(info_path().c_str(), "re")};
    if (found_file != nullptr)
        *found_file = in.f != nullptr;
    if (in.f == nullptr)
        return nullptr;
    char line[256];
    while (std::fgets(line, sizeof line, in.f) != nullptr) {
        std::string_view text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        if (text.size() <= key.size() || text.substr(0, key.size()) != key ||
            text[key.size()] != '=')
            continue;
        text.remove_prefix(key.size() + 1);
        return strndup(text.data(), text.size());
    }
    return nullptr;
}

char *g_version;

} // namespace

extern "C" int quarn_ubus_start(void *arg)
{
    (void)arg;
    return 0;
}

extern "C" const char *quarn_get_version(void)
{
    if (g_version == nullptr)
        g_version = read_value("version", nullptr);
    return g_version != nullptr ? g_version : k_no_version;
}

extern "C" struct quarn_devinfo *quarn_get_devinfo(void)
{
    bool found = false;
    char *type = read_value("device_type", &found);
    if (!found)
        return nullptr;
    auto *info = static_cast<quarn_devinfo *>(std::calloc(1, sizeof(quarn_devinfo)));
    if (info == nullptr) {
        std::free(type);
        return nullptr;
    }
    info->size = sizeof(quarn_devinfo);
    info->device_type = type;
    info->hw_version = read_value("hw_version", nullptr);
    info->serial_number = read_value("serial_number", nullptr);
    return info;
}

extern "C" void quarn_free_devinfo(struct quarn_devinfo *info)
{
    if (info == nullptr)
        return;
    std::free(info->device_type);
    std::free(info->hw_version);
    std::free(info->serial_number);
    std::free(info);
}

extern "C" void quarn_ubus_done(void) {}
