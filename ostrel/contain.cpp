// Who a contained app is and what it may use: its durable identity with its user and group
// entries, its data directory, the operator's settings and the package's requests, and its
// bus access list.
#include "contain.h"
#include "holders.h"
#include "log.h"
#include "ostrel.h"
#include "paths.h"
#include "pkg_helpers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

struct id_entry {
    std::string name;
    uint32_t id;
};
// The id file in memory, filled by load_ids(). Code that adds or erases an entry calls save_ids()
// afterwards, so that an app keeps its number across restarts of the daemon.
std::vector<id_entry> g_ids;
bool g_ids_loaded = false;

// Returns empty text when the file cannot be opened, which includes a path whose last part is a
// symbolic link. Callers therefore see a missing file as one without lines.
std::string read_file(const std::string &path)
{
    std::string text;
    holder<fd_traits> fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Calls fn(line) for each line of text (without its newline).
template <typename Fn> void each_line(const std::string &text, Fn fn)
{
    // An empty line in the middle is passed on as empty text, but a final newline adds no extra
    // call: "a\n\nb\n" gives "a", "" and "b".
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        fn(text.substr(at, end - at));
        at = end + 1;
    }
}

int write_root_file(const char *path, const std::string &text, mode_t mode)
{
    std::string full = ostrel::root_path(path);
    return write_file_durably(full, full + OSTREL_TEMP_SUFFIX, text, mode);
}

void make_dirs(const std::string &path)
{
    // The search starts at 1 to skip the leading slash. "/a/b/c" makes "/a", then "/a/b", and
    // "/a/b/c" after the loop. Results are ignored because a directory is usually there already.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

void load_ids()
{
    if (g_ids_loaded)
        return;
    g_ids_loaded = true;
    each_line(read_file(ostrel::root_path(OSTREL_APP_IDS)), [](const std::string &line) {
        // A line is the name, one space and the number. Lines without a name or with a number
        // outside the app range are dropped, so such an app is given a new id when it next asks.
        size_t sp = line.find(' ');
        if (sp == std::string::npos || sp == 0)
            return;
        unsigned long id = std::strtoul(line.c_str() + sp + 1, nullptr, 10);
        if (id >= OSTREL_APP_ID_FIRST && id < OSTREL_APP_ID_FIRST + OSTREL_APP_ID_COUNT)
            g_ids.push_back({line.substr(0, sp), static_cast<uint32_t>(id)});
    });
}

int save_ids()
{
    std::string text;
    for (const id_entry &e : g_ids)
        text += e.name + " " + std::to_string(e.id) + "\n";
    make_dirs(ostrel::root_path(OSTREL_STATE_DIR));
    return write_root_file(OSTREL_APP_IDS, text, 0600);
}

// The numbers in the third field of passwd or group lines: ids that others hold already.
void taken_in_db(const char *path, std::vector<uint32_t> *used)
{
    each_line(read_file(ostrel::root_path(path)), [used](const std::string &line) {
        // In "root:x:0:0:" the colons found are at 4 and 6, so the number is read from position 7.
        // A line with fewer than two colons is skipped.
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b != std::string::npos)
            used->push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + b + 1, nullptr, 10)));
    });
}

// Rewrites a passwd-like file without the line of `user`, then with `line` when given.
void set_db_line(const char *path, const std::string &user, const std::string &line)
{
    std::string old = read_file(ostrel::root_path(path));
    std::string kept;
    // The colon belongs to the prefix so that removing "app_a" leaves the line of "app_ab" alone.
    std::string prefix = user + ":";
    each_line(old, [&](const std::string &l) {
        if (l.compare(0, prefix.size(), prefix) != 0)
            kept += l + "\n";
    });
    if (!line.empty())
        kept += line + "\n";
    make_dirs(ostrel::root_path("/etc"));
    // Text that comes out the same is not written again, for example when a user without an entry
    // is removed.
    if (kept != old && write_root_file(path, kept, 0644) != 0)
        OLOG(3, "cannot write %s: %s\n", path, strerror(errno));
}

std::string data_dir(const char *name)
{
    return std::string(OSTREL_APPS_DIR) + "/" + name + "/data";
}

std::string acl_path(const char *name)
{
    return ostrel::root_path(OSTREL_ACL_DIR) + "/ostrel_" + name + ".json";
}

// The broker reads its access lists again on SIGHUP; it is the peer of the bus connection.
void reload_broker_acl()
{
    if (ubus_ctx == nullptr)
        return;
    struct ucred cred {
    };
    socklen_t len = sizeof cred;
    // Only a pid above 1 is signalled: kill() with 0 would hit the daemon's own process group, and
    // 1 is init.
    if (getsockopt(ubus_ctx->sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 1)
        kill(cred.pid, SIGHUP);
}

uint32_t allocate_id(const char *name)
{
    std::vector<uint32_t> used;
    for (const id_entry &e : g_ids)
        used.push_back(e.id);
    taken_in_db("/etc/passwd", &used);
    taken_in_db("/etc/group", &used);
    // contain_free_id() walks the list once and needs it in ascending order. Duplicates do no
    // harm, and they are normal here, since an app's number can stand in g_ids, passwd and group
    // at once.
    std::sort(used.begin(), used.end());
    uint32_t id = contain_free_id(used.data(), used.size());
    if (id == 0) {
        OLOG(3, "%s: no free app id\n", name);
        return 0;
    }
    g_ids.push_back({name, id});
    // The id must be on disk before any user entry or file uses it. If saving fails, the entry is
    // taken back, so the next call starts afresh instead of returning an id that a restart would
    // forget.
    if (save_ids() != 0) {
        OLOG(3, "%s: cannot keep its id: %s\n", name, strerror(errno));
        g_ids.pop_back();
        return 0;
    }
    std::string user = contain_user_name(name);
    std::string ids = std::to_string(id);
    set_db_line("/etc/group", user, user + ":x:" + ids + ":");
    set_db_line("/etc/passwd", user,
                user + ":x:" + ids + ":" + ids + ":" + name + ":" + data_dir(name) + ":/bin/false");
    contain_write_acl(name);
    return id;
}

bool parse_u64(const std::string &text, uint64_t *out)
{
    // The first character must be a digit because strtoull() also takes a sign and would turn "-1"
    // into a huge number.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // A blank may follow the number, so "64 kB" reads as 64, while "64kB" is refused, as is a
    // value too large for 64 bits.
    if (errno != 0 || (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r'))
        return false;
    *out = v;
    return true;
}

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// Sets the field of `limits` that `key` names; `scale` 1024 for KiB. `lower_only` keeps a
// value that is already lower (a package may only ask for less); 0 is ignored then.
bool set_field(contain_limits *limits, const std::string &key, uint64_t v, bool lower_only,
               const char *const keys[5])
{
    // Both tables run parallel to `keys`, and each position has its pointer in just one of them.
    // The wide fields hold bytes but are given in KiB; the narrow ones are plain counts.
    uint64_t *wide[5] = {&limits->memory_bytes, nullptr, &limits->tmp_bytes, nullptr, nullptr};
    uint32_t *narrow[5] = {nullptr, &limits->tasks, nullptr, &limits->nofile, &limits->cpu_weight};
    for (int i = 0; i < 5; ++i) {
        if (key != keys[i])
            continue;
        if (wide[i] != nullptr)
            v *= 1024;
        uint64_t cur = wide[i] != nullptr ? *wide[i] : *narrow[i];
        // A current value of 0 counts as no limit, so any request other than 0 lowers it. With 64
        // tasks set, a request for 32 is taken and one for 128 leaves 64.
        if (lower_only && (v == 0 || (cur != 0 && v >= cur)))
            return true;
        // A weight outside 1 to 10000 leaves the old one in place. The result is still true,
        // because it tells that the key is known, not that the value was stored.
        if (i == 4 && (v < 1 || v > 10000))
            return true;
        // A narrow field takes at most UINT32_MAX, so a larger number is cut to that instead of
        // wrapping round to a small one.
        if (wide[i] != nullptr)
            *wide[i] = v;
        else
            *narrow[i] = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
        return true;
    }
    return false;
}

} // namespace

void contain_init()
{
    // What an app leaves behind when it ends (its children, daemonized or not) comes to the
    // daemon, which reaps it at once: unreaped, it would keep counting against the app's task
    // limit until the gateway's init got to it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        OLOG(4, "cannot take the apps' orphans: %s\n", strerror(errno));
    cgroup_probe();
}

contain_limits contain_default_limits()
{
    contain_limits l{};
    // 64 MiB, which an operator would write as "memory_kib 65536"; the temporary space below is 4
    // MiB, or "tmp_kib 4096".
    l.memory_bytes = 64ull << 20;
    l.tasks = 64;
    l.tmp_bytes = 4ull << 20;
    l.nofile = 256;
    l.cpu_weight = 100;
    return l;
}

void contain_parse_caps(const std::string &text, contain_limits *caps)
{
    static const char *const keys[5] = {"memory_kib", "tasks", "tmp_kib", "nofile", "cpu_weight"};
    each_line(text, [caps](const std::string &raw) {
        std::string line = trimmed(raw);
        // "memory_kib 32768" splits at the first blank and sets 33554432 bytes. The operator may
        // raise a limit as well as lower it, and of two lines with the same key the later one
        // counts.
        size_t sp = line.find_first_of(" \t");
        uint64_t v = 0;
        if (line.empty() || line[0] == '#' || sp == std::string::npos ||
            !parse_u64(trimmed(line.substr(sp)), &v))
            return;
        set_field(caps, line.substr(0, sp), v, false, keys);
    });
}

void contain_apply_request(const std::string &control, contain_limits *limits)
{
    static const char *const keys[5] = {"Memory-Limit", "Tasks-Limit", "Tmp-Limit", "Files-Limit",
                                        "Cpu-Weight"};
    each_line(control, [limits](const std::string &line) {
        // "Tasks-Limit: 32" gives the key before the colon and the value 32. Other control fields
        // fall through, since their key matches none. `limits` must already hold the operator's
        // values: contain_parse_caps() run afterwards would overwrite a lower request. Of repeated
        // fields the lowest counts.
        size_t colon = line.find(':');
        uint64_t v = 0;
        if (colon == std::string::npos || !parse_u64(trimmed(line.substr(colon + 1)), &v))
            return;
        set_field(limits, line.substr(0, colon), v, true, keys);
    });
}

bool contain_list_names(const std::string &text, const char *name)
{
    bool found = false;
    each_line(text, [&found, name](const std::string &raw) {
        std::string line = trimmed(raw);
        // The whole trimmed line must equal the name, so a note behind the name on the same line
        // makes the entry void.
        found = found || (!line.empty() && line[0] != '#' && line == name);
    });
    return found;
}

bool contain_is_trusted(const char *name)
{
    // The file is read again at each call that gets this far, so an edit takes effect without a
    // restart of the daemon.
    return is_protected_app(name) ||
           contain_list_names(read_file(ostrel::root_path(OSTREL_TRUSTED_FILE)), name);
}

uint32_t contain_free_id(const uint32_t *used, size_t count)
{
    // Finds the lowest gap. With F as the first id, the list F, F, F+1, F+3 moves `want` to F+1,
    // ignores the second F, moves on to F+2 and stops at F+3, giving F+2. Numbers below the range
    // are passed over, and a full range gives 0.
    uint32_t want = OSTREL_APP_ID_FIRST;
    for (size_t i = 0; i < count && want < OSTREL_APP_ID_FIRST + OSTREL_APP_ID_COUNT; ++i) {
        if (used[i] == want)
            ++want;
        else if (used[i] > want)
            break;
    }
    return want < OSTREL_APP_ID_FIRST + OSTREL_APP_ID_COUNT ? want : 0;
}

uint32_t contain_app_id(const char *name)
{
    // The list must be loaded before the search, or a known app would be given a second id. The
    // first call for a new name also creates its user, group and access list; 0 means that no id
    // could be had or kept.
    load_ids();
    for (const id_entry &e : g_ids) {
        if (e.name == name)
            return e.id;
    }
    return allocate_id(name);
}

std::string contain_user_name(const char *name)
{
    return std::string("app_") + name;
}

std::string contain_acl_text(const char *name)
{
    // The app's user may publish one object, named like the app. That is the name under which
    // lookup_app_object() looks for it when a call is passed on.
    return "{\n\t\"user\": \"" + contain_user_name(name) + "\",\n\t\"publish\": [ \"" + name +
           "\" ]\n}\n";
}

void contain_write_acl(const char *name)
{
    std::string dir = ostrel::root_path(OSTREL_ACL_DIR);
    make_dirs(dir);
    std::string path = acl_path(name);
    // The broker is told only once the new list is in place; after a failed write it has nothing
    // new to read.
    if (write_file_durably(path, path + OSTREL_TEMP_SUFFIX, contain_acl_text(name), 0644) != 0) {
        OLOG(3, "%s: cannot write %s: %s\n", name, path.c_str(), strerror(errno));
        return;
    }
    reload_broker_acl();
}

void contain_app_installed(const char *name)
{
    // A trusted app gets no identity here. For the others the call is made for its side effects,
    // so that user and access list exist before the first start.
    if (!is_plain_name(name) || contain_is_trusted(name))
        return;
    contain_app_id(name);
}

void contain_app_removed(const char *name)
{
    // The name becomes part of paths that are deleted below, so it has to be a plain one.
    if (!is_plain_name(name))
        return;
    cgroup_remove(name);
    load_ids();
    auto it = std::find_if(g_ids.begin(), g_ids.end(),
                           [name](const id_entry &e) { return e.name == name; });
    // An app that was never given an id stops here: its cgroup is removed, but its directories are
    // left alone.
    if (it == g_ids.end())
        return;
    std::string user = contain_user_name(name);
    set_db_line("/etc/passwd", user, "");
    set_db_line("/etc/group", user, "");
    _remove_directory(ostrel::root_path(data_dir(name).c_str()).c_str());
    // The package tool leaves the app's directory when the data kept it from being empty.
    rmdir(ostrel::root_path((std::string(OSTREL_APPS_DIR) + "/" + name).c_str()).c_str());
    // The broker reads its lists again only if there was one to take away.
    if (unlink(acl_path(name).c_str()) == 0)
        reload_broker_acl();
    // The id is given up last. Once off the list its number is free for the next app, which would
    // then own whatever files still carried it.
    g_ids.erase(it);
    save_ids();
}
