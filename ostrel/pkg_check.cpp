// What a package would unpack to, from its tar headers as the tools would read them (see
// tar_stream): where its data's members would go, what they are, and how much they take. The
// reading stops at the first member or byte past a limit.
// 32-bit builds: sizes and offsets of large files and file systems.
#define _FILE_OFFSET_BITS 64
#include "pkg_check.h"

#include "log.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_fetch.h"
#include "tar_stream.h"
#include "run_limits.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace
{

using ostrel::file_source;
using ostrel::gunzip;
using ostrel::look;
using ostrel::member_source;
using ostrel::tar_member;
using ostrel::tar_reader;

const size_t kNameLimit = 1024;
// Names kept to find members beneath symbolic links: bounds the memory of one look.
const size_t kNamesLimit = 1048576;
const uint64_t kFsBlock = 4096;
// Headers and padding of the data archive on top of what its members take.
const uint64_t kDataStreamLimit = OSTREL_UNPACK_LIMIT + OSTREL_UNPACK_LIMIT / 4;
// The package tool's state, relative to the package root.
const char kStateDir[] = "quarn/apps/opkg";

// The components of a slash-separated text, without empty and "." ones.
std::vector<std::string> components(const std::string &text)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(pos, end - pos);
        pos = end + 1;
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return parts;
}

bool has_control(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// A member name's components; refuses what no member of an app may be called.
int split_name(look &ck, const std::string &name, std::vector<std::string> *parts)
{
    if (name.empty())
        return ck.fail("invalid ipk: member without a name");
    if (name.size() > kNameLimit)
        return ck.fail("invalid ipk: member name too long");
    if (name[0] == '/')
        return ck.fail("invalid ipk: absolute member name");
    if (has_control(name))
        return ck.fail("invalid ipk: control character in a member name");
    *parts = components(name);
    for (const std::string &part : *parts) {
        if (part == "..")
            return ck.fail("invalid ipk: '..' in a member name");
    }
    return 0;
}

std::string join(const std::vector<std::string> &parts, size_t n)
{
    std::string path;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            path += '/';
        path += parts[i];
    }
    return path;
}

// Where a member lies: inside `app`/ or, for the root directory entry alone, at the top.
int check_place(look &ck, const std::vector<std::string> &parts, const std::string &app, char type)
{
    if (parts.empty() && type == '5')
        return 0;
    if (!parts.empty() && parts[0] == app)
        return 0;
    std::string path = join(parts, parts.size());
    if (path.compare(0, sizeof kStateDir - 1, kStateDir) == 0)
        return ck.fail("invalid ipk: member in the package tool's state");
    if (!parts.empty() && find_app_exact(parts[0].c_str()) != nullptr)
        return ck.fail("invalid ipk: member in another app's directory");
    return ck.fail("invalid ipk: member outside the app directory");
}

// A symbolic link at `parts` may climb with leading ".." as long as it stays inside the app's
// directory, then only descend: a ".." after a name could climb out of a link that the name is.
int check_link_target(look &ck, const std::vector<std::string> &parts, const std::string &target)
{
    if (parts.size() < 2)
        return ck.fail("invalid ipk: the app directory is a symbolic link");
    if (target.empty())
        return ck.fail("invalid ipk: symbolic link without a target");
    if (target[0] == '/')
        return ck.fail("invalid ipk: symbolic link with an absolute target");
    if (has_control(target))
        return ck.fail("invalid ipk: control character in a link target");
    size_t depth = parts.size() - 1;
    bool climbing = true;
    for (const std::string &part : components(target)) {
        if (part != "..") {
            climbing = false;
            continue;
        }
        if (!climbing || depth <= 1)
            return ck.fail("invalid ipk: symbolic link leaving the app directory");
        --depth;
    }
    return 0;
}

// Free space of the package root's file system, from the nearest directory that exists.
uint64_t free_bytes()
{
    std::string dir = ostrel::root_path(OSTREL_APPS_DIR);
    struct stat st;
    while (stat(dir.c_str(), &st) != 0 && dir.size() > 1) {
        size_t slash = dir.rfind('/');
        dir.resize(slash > 0 ? slash : 1);
    }
    return static_cast<uint64_t>(_get_available_kbytes(dir.c_str())) * 1024;
}

// The modes that the daemon gives what it installs: no set-user-ID, set-group-ID or sticky bit,
// no write bit for others, whatever the archive said.
unsigned int decided_mode(char type, unsigned int mode)
{
    if (type == '5')
        return 0755;
    if (type == '2')
        return 0777;
    return (mode & 0111) != 0 ? 0755 : 0644;
}

// The members of one data archive, checked one by one as they come, and handed on as accepted.
struct data_check {
    look &ck;
    std::string app;
    member_sink *sink;
    uint64_t budget;
    uint64_t used = 0;
    size_t names_bytes = 0;
    std::map<std::string, char> seen; // every path handed on, and its type
    std::vector<std::string> parts;
    bool has_exec = false; // the member at <app>/files/<app> is a program

    data_check(look &c, const char *name, member_sink *s) : ck(c), app(name), sink(s)
    {
        uint64_t space = free_bytes();
        budget = space < OSTREL_UNPACK_LIMIT ? space : OSTREL_UNPACK_LIMIT;
    }

    // A regular member whose name ends in '/' is a directory to the tools, which read what
    // follows its header as headers: it may have no content.
    int check_type(const tar_member &m, char *type)
    {
        *type = m.type == '\0' || m.type == '7' ? '0' : m.type;
        bool slash = !m.name.empty() && m.name.back() == '/';
        switch (*type) {
        case '0':
            if (!slash)
                return 0;
            *type = '5';
            return m.size == 0 ? 0 : ck.fail("invalid ipk: broken data archive");
        case '5':
        case '2':
            return m.size == 0 ? 0 : ck.fail("invalid ipk: broken data archive");
        case '1':
            return ck.fail("invalid ipk: hard link member");
        case '3':
        case '4':
        case '6':
            return ck.fail("invalid ipk: device or FIFO member");
        default:
            return ck.fail("invalid ipk: member of unknown type");
        }
    }

    int charge(const tar_member &m)
    {
        uint64_t blocks = (m.size + kFsBlock - 1) / kFsBlock;
        used += (blocks > 0 ? blocks : 1) * kFsBlock;
        if (used <= budget)
            return 0;
        if (budget >= OSTREL_UNPACK_LIMIT)
            return ck.fail_bound("data", OSTREL_UNPACK_LIMIT / 1048576);
        ck.bound = ck.bound || !ck.failed;
        return ck.fail("invalid ipk: data needs more than the %llu KiB free",
                       static_cast<unsigned long long>(budget / 1024));
    }

    int hand_on(const std::string &path, char type, unsigned int mode, uint64_t size,
                const std::string &link, ostrel::source *content)
    {
        names_bytes += path.size() + link.size() + 48;
        if (names_bytes > kNamesLimit)
            return ck.fail("invalid ipk: too many members");
        seen[path] = type;
        if (sink == nullptr)
            return 0;
        accepted_member am{path, type, decided_mode(type, mode), size, link};
        return sink->member(am, content);
    }

    // Every directory above the member is handed on before it, as a directory; a member
    // beneath a symbolic link (or a file) would be written wherever that one leads.
    int place(char type)
    {
        for (size_t n = 1; n < parts.size(); ++n) {
            std::string dir = join(parts, n);
            auto it = seen.find(dir);
            if (it == seen.end()) {
                if (hand_on(dir, '5', 0755, 0, std::string(), nullptr) != 0)
                    return -1;
            } else if (it->second != '5') {
                return ck.fail("invalid ipk: member beneath a symbolic link");
            }
        }
        // A later file or link replaces an earlier one of the same name for every tool (it is
        // unlinked first); between a directory and anything else the tools differ.
        auto it = seen.find(join(parts, parts.size()));
        if (it == seen.end() || (it->second != '5' && type != '5'))
            return 1;
        if (it->second == '5' && type == '5')
            return 0; // the same directory again
        if (it->second == '5' && type == '2')
            return ck.fail("invalid ipk: member beneath a symbolic link");
        return ck.fail("invalid ipk: two members of one name");
    }

    int member(const tar_member &m, tar_reader &t)
    {
        char type = '0';
        if (check_type(m, &type) != 0 || charge(m) != 0)
            return -1;
        // Only the name and link as read here are checked: the package handed on to the
        // package tool is written from them alone.
        if (split_name(ck, m.name, &parts) != 0 || check_place(ck, parts, app, type) != 0)
            return -1;
        if (type == '2' && check_link_target(ck, parts, m.link) != 0)
            return -1;
        // The root directory entry is not installed: the package root is the tool's.
        if (parts.empty())
            return 0;
        // The installed check wants a non-empty file there (a link is taken on trust).
        if (parts.size() == 3 && parts[1] == "files" && parts[2] == app)
            has_exec = type == '2' || (type == '0' && m.size > 0);
        int fresh = place(type);
        if (fresh <= 0)
            return fresh;
        member_source content(t, m.size);
        return hand_on(join(parts, parts.size()), type, m.mode, type == '0' ? m.size : 0,
                       type == '2' ? m.link : std::string(), type == '0' ? &content : nullptr);
    }
};

int check_data_archive(look &ck, tar_reader &outer, uint64_t size, const char *name,
                       member_sink *sink)
{
    member_source content(outer, size);
    gunzip data(content, ck, "data archive", kDataStreamLimit);
    tar_reader t(data, ck, "data archive");
    data_check dc(ck, name, sink);
    // After the last member the rest must be NUL padding, then the end of the gzip data.
    if (t.each([&dc, &t](const tar_member &m) { return dc.member(m, t); }) != 0)
        return -1;
    // Without it the package tool would install an app that is never counted as installed.
    if (!dc.has_exec)
        return ck.fail("invalid ipk: no executable %s/files/%s", name, name);
    return 0;
}

// Whether an outer member is the data archive: tools match "data.tar.gz" with or without
// leading "./" and doubled slashes.
bool is_data_member(const std::string &name)
{
    return ostrel::bare_member_name(name) == "data.tar.gz";
}

// Walks the package file. With a name, its data archive is checked too and its accepted members
// handed to `sink` (may be null).
int walk_package(look &ck, const char *pkg_path, const char *name, member_sink *sink)
{
    if (pkg_path == nullptr || pkg_path[0] == '\0')
        return ck.fail("invalid ipk");
    file_source file(open(pkg_path, O_RDONLY | O_CLOEXEC | O_NOCTTY), ck);
    if (file.fd < 0)
        return ck.fail("invalid ipk: cannot open it");
    gunzip outer(file, ck, "package", OSTREL_OUTER_LIMIT);
    tar_reader t(outer, ck, "package");
    int data_members = 0;
    auto visit = [&](const tar_member &m) {
        // Tools that know no long names take the plain header's name.
        if (name == nullptr || (!is_data_member(m.name) && !is_data_member(m.header_name)))
            return 0;
        if (++data_members > 1)
            return ck.fail("invalid ipk: two data archives");
        if (m.type != '0' && m.type != '\0' && m.type != '7')
            return ck.fail("invalid ipk: data archive is not a file");
        return check_data_archive(ck, t, m.size, name, sink);
    };
    if (t.each(visit) != 0)
        return -1;
    if (name != nullptr && data_members == 0)
        return ck.fail("invalid ipk: no data archive");
    return 0;
}

} // namespace

int pkg_check_size(const char *pkg_path, char *reason, size_t size)
{
    look ck(reason, size, g_limits.check_time_ms);
    if (walk_package(ck, pkg_path, nullptr, nullptr) == 0 || !ck.bound)
        return 0;
    OLOG(4, "%s: %s\n", pkg_path != nullptr ? pkg_path : "(null)", reason);
    return -1;
}

int pkg_check_data(const char *pkg_path, const char *name, char *reason, size_t size)
{
    return pkg_walk_data(pkg_path, name, nullptr, reason, size);
}

int pkg_walk_data(const char *pkg_path, const char *name, member_sink *sink, char *reason,
                  size_t size)
{
    look ck(reason, size, g_limits.check_time_ms);
    std::string_view state(kStateDir);
    if (name == nullptr || name[0] == '\0')
        ck.fail("invalid ipk");
    else if (state.substr(0, state.find('/')) == name) // its directory would hold the state
        ck.fail("invalid ipk: name of the package tool's state directory");
    else if (walk_package(ck, pkg_path, name, sink) == 0)
        return 0;
    OLOG(4, "%s: %s\n", pkg_path != nullptr ? pkg_path : "(null)", reason);
    return -1;
}
