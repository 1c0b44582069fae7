#pragma once
// What an archive tool extracts from a package that the daemon wrote, held against the members
// that the daemon accepted: the package's own three members and nothing else, a data listing
// equal to the daemon's, nothing outside <app>/, no link leading out of it, every accepted
// member present with the daemon's modes. Shared by the differential test and the fuzz target.
#include "pkg_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oracle
{

struct entry {
    char type;
    unsigned int mode;
    std::string link;
    uint64_t size; // files only
    bool operator==(const entry &o) const
    {
        return type == o.type && mode == o.mode && link == o.link && size == o.size;
    }
};

inline std::string shq(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline int run(const std::string &cmd)
{
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::vector<std::string> dir_names(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

// Every entry below `root`, by its path relative to it.
inline void walk(const std::string &root, const std::string &rel, std::map<std::string, entry> *out)
{
    for (const std::string &n : dir_names(root + "/" + rel)) {
        std::string path = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + path).c_str(), &st) != 0)
            continue;
        entry e{'?', static_cast<unsigned int>(st.st_mode & 07777), "", 0};
        if (S_ISDIR(st.st_mode))
            e.type = '5';
        else if (S_ISREG(st.st_mode)) {
            e.type = '0';
            e.size = static_cast<uint64_t>(st.st_size);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlink((root + "/" + path).c_str(), buf, sizeof buf);
            e.type = '2';
            e.mode = 0777;
            e.link.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
        }
        (*out)[path] = e;
        if (e.type == '5')
            walk(root, path, out);
    }
}

// Whether the link at `path` (relative to the extraction root) names, by its text, a place
// inside `app`/.
inline bool link_stays_inside(const std::string &path, const std::string &target,
                              const std::string &app)
{
    if (target.empty() || target[0] == '/')
        return false;
    std::vector<std::string> parts;
    std::string walked = path.substr(0, path.rfind('/')) + "/" + target;
    size_t at = 0;
    while (at <= walked.size()) {
        size_t end = walked.find('/', at);
        std::string part = walked.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? walked.size() + 1 : end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    return !parts.empty() && parts[0] == app;
}

inline bool daemon_mode(const entry &e)
{
    return e.type == '2' || (e.type == '5' && e.mode == 0755) ||
           (e.type == '0' && (e.mode == 0755 || e.mode == 0644));
}

// Extracts `pkg` with `tool` ("tar", "busybox tar") in `work` (made afresh). Empty when the
// oracle holds, else what broke it.
inline std::string check(const std::string &tool, const std::string &pkg, const std::string &app,
                         const std::vector<accepted_member> &accepted, const std::string &work)
{
    std::string outer = work + "/outer";
    std::string root = work + "/root";
    run("rm -rf " + shq(work));
    if (run("mkdir -p " + shq(outer) + " " + shq(root)) != 0)
        return "cannot make " + work;
    std::string data = shq(outer + "/data.tar.gz");
    if (run("cd " + shq(outer) + " && " + tool + " -xzf " + shq(pkg) + " 2>&1") != 0)
        return tool + ": the package does not extract";
    std::set<std::string> top;
    for (const std::string &n : dir_names(outer))
        top.insert(n);
    if (top != std::set<std::string>{"debian-binary", "control.tar.gz", "data.tar.gz"})
        return tool + ": other members than the package's own";

    std::vector<std::string> listed;
    // GNU tar lists names as they are only when asked; extraction always takes them as they are.
    std::string literal = tool == "tar" ? " --quoting-style=literal" : "";
    FILE *p = popen((tool + literal + " -tzf " + data + " 2>&1").c_str(), "r");
    char line[8192];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        l.erase(l.find_last_not_of("\n/") + 1);
        listed.push_back(l.compare(0, 2, "./") == 0 ? l.substr(2) : l);
    }
    if (p == nullptr || pclose(p) != 0)
        return tool + ": the data archive does not list";
    std::vector<std::string> wanted;
    std::map<std::string, entry> expected;
    for (const accepted_member &m : accepted) {
        wanted.push_back(m.path);
        expected[m.path] = entry{m.type, m.mode, m.link, m.size};
    }
    if (listed != wanted)
        return tool + ": its listing differs from the daemon's";

    if (run(tool + " -xzf " + data + " -C " + shq(root) + " 2>&1") != 0)
        return tool + ": the data archive does not extract";
    std::map<std::string, entry> got;
    walk(root, "", &got);
    for (const auto &kv : got) {
        if (kv.first != app && kv.first.compare(0, app.size() + 1, app + "/") != 0)
            return tool + ": " + kv.first + " is outside " + app + "/";
        if (kv.second.type == '2' && !link_stays_inside(kv.first, kv.second.link, app))
            return tool + ": " + kv.first + " leads out of " + app + "/";
        if (!daemon_mode(kv.second))
            return tool + ": " + kv.first + " has a mode the daemon does not give";
    }
    if (got != expected)
        return tool + ": what it extracted differs from what the daemon accepted";
    return std::string();
}

} // namespace oracle
