// Access lists for clients that are not root. Every "*.json" file of the access-list directory
// names a "user" or a "group" (or both: either matches) and what its clients may do:
//   "access":    {"<object>": {"methods": ["<method>", "*", ...]}, ...}  call, and see in lists
//   "publish":   ["<object>", ...]                                       add objects
//   "subscribe": ["<object>", ...]                                       watch objects
//   "listen":    ["<event pattern>", ...]                                register for events
//   "send":      ["<event>", ...]                                        send events
// A name ending in '*' stands for every name with that prefix. A file that root does not own,
// or that others may write, is ignored. Root may do everything.
#include "ubusd.h"

#include <glob.h>
#include <sys/stat.h>

#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace
{

// Turns the access-list files into one flat list of grants and answers permission questions from
// it. Loading empties the list, then each accepted file adds a rule per name, carrying that file's
// user and group. A check goes through the rules until one fits the kind, the name and the
// client's credentials. There are no denying rules, so the order of files does not affect the
// result, and whatever no rule grants is refused to clients other than root.
struct acl_rule {
    std::string user;
    std::string group;
    enum ubusd_acl_kind kind;
    std::string name;
    // Filled for UBUSD_ACL_ACCESS only; the other kinds are granted by name alone.
    std::vector<std::string> methods;
};

std::vector<acl_rule> g_rules;

enum { F_USER, F_GROUP, F_ACCESS, F_PUBLISH, F_SUBSCRIBE, F_LISTEN, F_SEND, __F_MAX };
const struct blobmsg_policy file_policy[__F_MAX] = {
    {"user", BLOBMSG_TYPE_STRING},     {"group", BLOBMSG_TYPE_STRING},
    {"access", BLOBMSG_TYPE_TABLE},    {"publish", BLOBMSG_TYPE_ARRAY},
    {"subscribe", BLOBMSG_TYPE_ARRAY}, {"listen", BLOBMSG_TYPE_ARRAY},
    {"send", BLOBMSG_TYPE_ARRAY},
};

// "net*" compares the first 3 characters, and "*" alone compares none and so matches every name. A
// star elsewhere in the pattern is an ordinary character. An event pattern passed as name is
// compared as plain text too.
bool name_matches(const std::string &pattern, const char *name)
{
    size_t n = pattern.size();
    if (n > 0 && pattern[n - 1] == '*')
        return strncmp(pattern.c_str(), name, n - 1) == 0;
    return pattern == name;
}

// The empty checks matter: a rule that names only a user has an empty group, which would otherwise
// match a client whose group is empty.
bool cred_matches(const acl_rule &r, const struct ubusd_client *cl)
{
    return (!r.user.empty() && r.user == cl->user) || (!r.group.empty() && r.group == cl->group);
}

// Returns copies, because the parsed attributes lie in a buffer that load_file reuses for the next
// file. Elements that are not strings are skipped.
std::vector<std::string> strings_of(struct blob_attr *array)
{
    std::vector<std::string> v;
    struct blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, array, rem)
    {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            v.push_back(blobmsg_get_string(cur));
    }
    return v;
}

void add_names(const acl_rule &base, enum ubusd_acl_kind kind, struct blob_attr *array)
{
    if (!array)
        return;
    for (const auto &name : strings_of(array)) {
        acl_rule r = base;
        r.kind = kind;
        r.name = name;
        g_rules.push_back(r);
    }
}

void add_access(const acl_rule &base, struct blob_attr *table)
{
    static const struct blobmsg_policy methods_policy = {"methods", BLOBMSG_TYPE_ARRAY};
    if (!table)
        return;
    struct blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, table, rem)
    {
        struct blob_attr *methods;
        if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE)
            continue;
        blobmsg_parse(&methods_policy, 1, &methods, blobmsg_data(cur),
                      (unsigned int)blobmsg_data_len(cur));
        // An object without a "methods" array gets no rule; an empty array gives a rule that
        // grants nothing.
        if (!methods)
            continue;
        acl_rule r = base;
        r.kind = UBUSD_ACL_ACCESS;
        r.name = blobmsg_name(cur);
        r.methods = strings_of(methods);
        g_rules.push_back(r);
    }
}

// A file that cannot be used is logged and adds no rules, while the rules of other files stay in
// place.
void load_file(const char *path)
{
    static struct blob_buf fb;
    blob_buf_init(&fb, 0);
    if (!blobmsg_add_json_from_file(&fb, path)) {
        ubusd_log("access list %s: not a JSON object", path);
        return;
    }
    struct blob_attr *tb[__F_MAX];
    // Fields that are missing or of the wrong type come out null, and the add functions take null
    // as nothing to grant.
    blobmsg_parse(file_policy, __F_MAX, tb, blob_data(fb.head), (unsigned int)blob_len(fb.head));
    if (!tb[F_USER] && !tb[F_GROUP]) {
        ubusd_log("access list %s: names no user or group", path);
        return;
    }
    acl_rule base;
    // A credential that is not given is stored as an empty string, which cred_matches never
    // matches.
    base.user = tb[F_USER] ? blobmsg_get_string(tb[F_USER]) : "";
    base.group = tb[F_GROUP] ? blobmsg_get_string(tb[F_GROUP]) : "";
    base.kind = UBUSD_ACL_ACCESS;
    add_access(base, tb[F_ACCESS]);
    add_names(base, UBUSD_ACL_PUBLISH, tb[F_PUBLISH]);
    add_names(base, UBUSD_ACL_SUBSCRIBE, tb[F_SUBSCRIBE]);
    add_names(base, UBUSD_ACL_LISTEN, tb[F_LISTEN]);
    add_names(base, UBUSD_ACL_SEND, tb[F_SEND]);
}

} // namespace

void ubusd_acl_load(const char *dir)
{
    g_rules.clear();
    std::string pattern = std::string(dir) + "/*.json";
    glob_t gl;
    // Nothing found, or a missing directory, leaves the list empty, so only root is allowed
    // anything. GLOB_NOESCAPE keeps a backslash in dir literal.
    if (glob(pattern.c_str(), GLOB_NOESCAPE | GLOB_MARK, nullptr, &gl) != 0)
        return;
    for (size_t i = 0; i < gl.gl_pathc; i++) {
        const char *path = gl.gl_pathv[i];
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (st.st_uid != 0 || (st.st_mode & S_IWOTH)) {
            ubusd_log("access list %s: not owned by root or writable by others; ignored", path);
            continue;
        }
        load_file(path);
    }
    globfree(&gl);
}

// A fitting access rule that lacks the method does not end the search: one file may grant "get"
// and another "set" on the same object, and both hold.
bool ubusd_acl_allows(const struct ubusd_client *cl, const char *name, const char *method,
                      enum ubusd_acl_kind kind)
{
    if (cl->uid == 0)
        return true;
    for (const auto &r : g_rules) {
        if (r.kind != kind || !name_matches(r.name, name) || !cred_matches(r, cl))
            continue;
        if (kind != UBUSD_ACL_ACCESS)
            return true;
        for (const auto &m : r.methods) {
            // Methods match exactly or through a lone "*"; prefixes such as "get*" are not
            // expanded here. A null method is granted only by "*".
            if (m == "*" || (method && m == method))
                return true;
        }
    }
    return false;
}
