/*
 * Builds file paths: root_path puts GATEWAY_ROOT in front, while the two app paths stay unrooted
 * and report failure when cut.
 */
#include "paths.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel
{
std::string root_path(const char *path)
{
    const char *root = std::getenv("GATEWAY_ROOT");
    // A root of "/" adds nothing, or "/var" would become "//var".
    if (root == nullptr || root[0] == '\0' || (root[0] == '/' && root[1] == '\0'))
        return path;
    return std::string(root) + path;
}
} // namespace ostrel

namespace
{
// Whether snprintf's count `n` fits a buffer of `size` bytes.
bool fits(int n, size_t size)
{
    // The count leaves out the NUL: 63 fits 64 bytes, 64 is cut.
    return n > 0 && static_cast<size_t>(n) < size;
}
} // namespace

bool app_exec_path(char (&out)[64], const char *name)
{
    int n = std::snprintf(out, sizeof out, "%s/%s/files/%s", OSTREL_APPS_DIR, name, name);
    return fits(n, sizeof out);
}

bool app_control_path(char (&out)[64], const char *name)
{
    int n = std::snprintf(out, sizeof out, "%s/%s.control", OSTREL_INFO_DIR, name);
    return fits(n, sizeof out);
}
