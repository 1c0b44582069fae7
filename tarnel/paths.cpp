/*
 * Prefixes fixed paths with GATEWAY_ROOT, read anew on each call.
 */
#include "paths.h"

#include <cstdlib>

namespace tarnel
{
std::string root_path(const char *path)
{
    const char *root = std::getenv("GATEWAY_ROOT");
    // A root of "/" would otherwise give "//var/".
    if (root == nullptr || root[0] == '\0' || (root[0] == '/' && root[1] == '\0'))
        return path;
    return std::string(root) + path;
}
} // namespace tarnel
