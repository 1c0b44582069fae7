// Path matching of LOOKUP over the path index kept by ubusd_obj.cpp.
#pragma once

#include <map>
#include <string.h>

extern std::map<std::string, struct ubusd_object *> ubusd_paths;

// Calls fn for every object whose path matches: all (path NULL), prefix ("x*"), exact; in
// path order.
template <typename F> void ubusd_for_each_match(const char *path, F fn)
{
    if (!path) {
        for (auto &e : ubusd_paths)
            fn(e.second);
        return;
    }
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] == '*') {
        std::string prefix(path, n - 1);
        for (auto it = ubusd_paths.lower_bound(prefix);
             it != ubusd_paths.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            fn(it->second);
        return;
    }
    auto it = ubusd_paths.find(path);
    if (it != ubusd_paths.end())
        fn(it->second);
}
