// What a package would unpack to, read from its tar headers as the tools would read them: the
// package file and its data archive are inflated in memory and never written anywhere, and the
// reading stops at the first member or byte past a limit.
// 32-bit builds: sizes and offsets of large files and file systems.
#define _FILE_OFFSET_BITS 64
#include "pkg_check.h"

#include "ostrel.h"
#include "paths.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Inflating 64 MiB takes about a second on a gateway's ARM core; the rest is room for a slow
// flash read. The daemon serves nothing while it looks.
unsigned int check_time_limit_ms = 10 * 1000;

namespace
{

const size_t kBlock = 512;
// GNU long names and pax records: a name is at most kNameLimit bytes.
const size_t kMetaLimit = 65536;
const size_t kNameLimit = 1024;
// Names kept to find members beneath symbolic links: bounds the memory of one look.
const size_t kNamesLimit = 1048576;
const uint64_t kFsBlock = 4096;
// Headers and padding of the data archive on top of what its members take.
const uint64_t kDataStreamLimit = OSTREL_UNPACK_LIMIT + OSTREL_UNPACK_LIMIT / 4;
// The package tool's state, relative to the package root.
const char kStateDir[] = "quarn/apps/opkg";

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One look: its deadline and its first failure.
struct checker {
    char *reason;
    size_t size;
    int64_t deadline;
    bool failed = false;
    bool bound = false; // the failure is a limit, not a fault of the format

    checker(char *r, size_t n) : reason(r), size(n), deadline(now_ms() + check_time_limit_ms) {}

    int fail(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (failed)
            return -1;
        failed = true;
        va_list ap;
        va_start(ap, format);
        if (reason != nullptr && size > 0)
            std::vsnprintf(reason, size, format, ap);
        va_end(ap);
        return -1;
    }

    int fail_bound(const char *what, unsigned int mib)
    {
        bound = bound || !failed;
        return fail("invalid ipk: %s unpacks to more than %u MiB", what, mib);
    }

    bool timed_out()
    {
        if (now_ms() < deadline)
            return false;
        bound = bound || !failed;
        fail("invalid ipk: looking into it took more than %u s", check_time_limit_ms / 1000);
        return true;
    }
};

// A stream of bytes: read() gives the count read, 0 at the end, -1 on failure.
struct source {
    virtual ~source() = default;
    virtual long read(unsigned char *buf, size_t n) = 0;
};

struct file_source : source {
    int fd;
    checker &ck;
    file_source(int f, checker &c) : fd(f), ck(c) {}
    ~file_source() override
    {
        if (fd >= 0)
            close(fd);
    }
    file_source(const file_source &) = delete;
    file_source &operator=(const file_source &) = delete;

    long read(unsigned char *buf, size_t n) override
    {
        for (;;) {
            ssize_t r = ::read(fd, buf, n);
            if (r >= 0)
                return static_cast<long>(r);
            if (errno != EINTR)
                return ck.fail("invalid ipk: cannot read it");
        }
    }
};

// gzip data inflated as gzip -dc does: members one after the other, NUL padding after the last.
struct gunzip : source {
    source &in;
    checker &ck;
    const char *what;
    uint64_t limit;
    uint64_t total = 0;
    z_stream z{};
    bool ready = false;
    bool ended = false;
    bool in_eof = false;
    unsigned char inbuf[16384];

    gunzip(source &s, checker &c, const char *w, uint64_t lim) : in(s), ck(c), what(w), limit(lim)
    {
        ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
    }
    ~gunzip() override
    {
        if (ready)
            inflateEnd(&z);
    }
    gunzip(const gunzip &) = delete;
    gunzip &operator=(const gunzip &) = delete;

    // Refills the input when it is used up: 1, 0 at its end, -1 on failure.
    int fill()
    {
        if (z.avail_in > 0)
            return 1;
        if (in_eof)
            return 0;
        long r = in.read(inbuf, sizeof inbuf);
        if (r < 0)
            return -1;
        in_eof = r == 0;
        z.next_in = inbuf;
        z.avail_in = static_cast<uInt>(r);
        return r > 0 ? 1 : 0;
    }

    // After a member's end: 1 when another member follows, 0 at the end, -1 on failure.
    int next_member()
    {
        for (;;) {
            while (z.avail_in > 0 && *z.next_in == 0) {
                ++z.next_in;
                --z.avail_in;
            }
            int r = fill();
            if (r <= 0)
                return r;
            if (*z.next_in != 0)
                return inflateReset(&z) == Z_OK ? 1 : -1;
        }
    }

    // One inflate step: 0 to go on, 1 at the end, -1 on failure.
    int step()
    {
        if (ck.timed_out())
            return -1;
        int r = fill();
        if (r < 0)
            return -1;
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            int more = next_member();
            return more < 0 ? ck.fail("invalid ipk: broken %s", what) : more == 0 ? 1 : 0;
        }
        if (rc == Z_OK || (rc == Z_BUF_ERROR && r > 0))
            return 0;
        return ck.fail("invalid ipk: broken %s", what);
    }

    long read(unsigned char *buf, size_t n) override
    {
        if (!ready)
            return ck.fail("invalid ipk: no memory to look into it");
        z.next_out = buf;
        z.avail_out = static_cast<uInt>(n);
        while (!ended && z.avail_out == n) {
            int r = step();
            if (r < 0)
                return -1;
            ended = r == 1;
        }
        size_t got = n - z.avail_out;
        total += got;
        if (total > limit)
            return ck.fail_bound(what, static_cast<unsigned int>(limit / 1048576));
        return static_cast<long>(got);
    }
};

// Reads exactly n bytes: 1, 0 when the stream ended before the first byte, -1 otherwise.
int read_full(source &in, unsigned char *buf, size_t n)
{
    size_t have = 0;
    while (have < n) {
        long r = in.read(buf + have, n - have);
        if (r < 0)
            return -1;
        if (r == 0)
            return have == 0 ? 0 : -1;
        have += static_cast<size_t>(r);
    }
    return 1;
}

// Reads and drops n bytes; false when the stream ends before.
bool skip_bytes(source &in, uint64_t n)
{
    unsigned char buf[16384];
    while (n > 0) {
        size_t chunk = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        if (read_full(in, buf, chunk) != 1)
            return false;
        n -= chunk;
    }
    return true;
}

// What the tar headers say about one member; names as the header, a GNU long-name record or a
// pax record give them (`header_name` is the plain header's, which tools without the
// extensions use).
struct tar_member {
    std::string name;
    std::string header_name;
    std::string link;
    std::string header_link;
    char type = '0';
    uint64_t size = 0;
};

std::string field_text(const unsigned char *p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len] != '\0')
        ++len;
    return std::string(reinterpret_cast<const char *>(p), len);
}

// A numeric header field: octal digits (blanks and NULs around them) or base-256.
bool field_number(const unsigned char *p, size_t n, uint64_t *out)
{
    uint64_t v = 0;
    if ((p[0] & 0x80) != 0) {
        if (p[0] != 0x80)
            return false; // negative, or too large for a member of a package
        for (size_t i = 1; i < n; ++i) {
            if (v >> 55 != 0)
                return false;
            v = v << 8 | p[i];
        }
        *out = v;
        return true;
    }
    size_t i = 0;
    while (i < n && p[i] == ' ')
        ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v >> 60 != 0)
            return false;
        v = v << 3 | static_cast<uint64_t>(p[i] - '0');
    }
    for (; i < n; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return false;
    }
    *out = v;
    return true;
}

bool checksum_ok(const unsigned char *h)
{
    uint64_t stored = 0;
    if (!field_number(h + 148, 8, &stored))
        return false;
    uint64_t sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        unsigned char c = i >= 148 && i < 156 ? ' ' : h[i];
        sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return stored == sum || static_cast<int64_t>(stored) == signed_sum;
}

bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// The extended values that apply to the next member.
struct pending_meta {
    bool has_name = false;
    bool has_link = false;
    bool has_size = false;
    std::string name;
    std::string link;
    uint64_t size = 0;
};

struct tar_reader {
    source &in;
    checker &ck;
    const char *what;
    uint64_t left = 0; // content and padding of the current member not read yet
    pending_meta meta;

    tar_reader(source &s, checker &c, const char *w) : in(s), ck(c), what(w) {}

    int broken() { return ck.fail("invalid ipk: broken %s", what); }

    // Reads a record's content into `out` (at most kMetaLimit bytes).
    int read_record(uint64_t size, std::string *out)
    {
        if (size > kMetaLimit)
            return ck.fail("invalid ipk: member name too long");
        std::vector<unsigned char> buf(static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock));
        if (!buf.empty() && read_full(in, buf.data(), buf.size()) != 1)
            return broken();
        out->assign(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(size));
        return 0;
    }

    // One pax record set. `global`: from a global header, which may set nothing that names or
    // sizes a member (tools differ in how far it reaches).
    int parse_pax(std::string_view recs, bool global)
    {
        while (!recs.empty()) {
            size_t sp = recs.find(' ');
            if (sp == std::string_view::npos || sp == 0 || sp > 8)
                return broken();
            size_t len = 0;
            for (size_t i = 0; i < sp; ++i) {
                if (recs[i] < '0' || recs[i] > '9')
                    return broken();
                len = len * 10 + static_cast<size_t>(recs[i] - '0');
            }
            if (len <= sp + 1 || len > recs.size() || recs[len - 1] != '\n')
                return broken();
            std::string_view kv = recs.substr(sp + 1, len - sp - 2);
            recs.remove_prefix(len);
            size_t eq = kv.find('=');
            if (eq == std::string_view::npos)
                return broken();
            if (set_pax(kv.substr(0, eq), kv.substr(eq + 1), global) != 0)
                return -1;
        }
        return 0;
    }

    int set_pax(std::string_view key, std::string_view value, bool global)
    {
        bool names = key == "path" || key == "linkpath" || key == "size";
        if (key.substr(0, 11) == "GNU.sparse.")
            return ck.fail("invalid ipk: sparse member");
        if (!names)
            return 0;
        if (global)
            return ck.fail("invalid ipk: global header names members");
        if (key == "path") {
            meta.has_name = true;
            meta.name.assign(value);
        } else if (key == "linkpath") {
            meta.has_link = true;
            meta.link.assign(value);
        } else {
            uint64_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || v >> 59 != 0)
                    return broken();
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            meta.has_size = !value.empty();
            meta.size = v;
        }
        return 0;
    }

    // Handles a header that describes the next member: 1 when it was one, 0 if not, -1.
    int take_meta(char type, uint64_t size)
    {
        std::string text;
        switch (type) {
        case 'L':
        case 'K':
            if (read_record(size, &text) != 0)
                return -1;
            text = text.substr(0, text.find('\0'));
            if (type == 'L') {
                meta.has_name = true;
                meta.name = text;
            } else {
                meta.has_link = true;
                meta.link = text;
            }
            return 1;
        case 'x':
        case 'g':
            if (read_record(size, &text) != 0)
                return -1;
            return parse_pax(text, type == 'g') != 0 ? -1 : 1;
        default:
            return 0;
        }
    }

    // The next member: 1, 0 at the end of the archive, -1 on failure.
    int next(tar_member *m)
    {
        if (left > 0 && !skip_bytes(in, left))
            return ck.failed ? -1 : broken();
        left = 0;
        for (;;) {
            unsigned char h[kBlock];
            int r = read_full(in, h, kBlock);
            if (r < 0)
                return ck.failed ? -1 : broken();
            // The end-of-archive block, or the end of the stream where a header would begin.
            if (r == 0 || all_zero(h, kBlock))
                return meta.has_name || meta.has_link || meta.has_size ? broken() : 0;
            if (!checksum_ok(h))
                return broken();
            uint64_t size = 0;
            if (!field_number(h + 124, 12, &size))
                return broken();
            char type = static_cast<char>(h[156]);
            int t = take_meta(type, size);
            if (t < 0)
                return -1;
            if (t == 0)
                return fill_member(h, type, size, m);
        }
    }

    int fill_member(const unsigned char *h, char type, uint64_t size, tar_member *m)
    {
        m->type = type;
        m->header_name = field_text(h, 100);
        if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != '\0')
            m->header_name = field_text(h + 345, 155) + "/" + m->header_name;
        m->header_link = field_text(h + 157, 100);
        m->name = meta.has_name ? meta.name : m->header_name;
        m->link = meta.has_link ? meta.link : m->header_link;
        // A pax size that the header does not carry too would be read by some tools only:
        // their idea of where the next header starts would differ from the others'.
        if (meta.has_size && meta.size != size)
            return broken();
        m->size = size;
        meta = pending_meta();
        left = (size + kBlock - 1) / kBlock * kBlock;
        return 1;
    }

    // After the end-of-archive block: whatever follows must be NUL padding, which every tool
    // ignores alike.
    int finish()
    {
        unsigned char buf[16384];
        for (;;) {
            long r = in.read(buf, sizeof buf);
            if (r < 0)
                return -1;
            if (r == 0)
                return 0;
            if (!all_zero(buf, static_cast<size_t>(r)))
                return ck.fail("invalid ipk: data after the end of the %s", what);
        }
    }
};

// The content of the current member of `t`, as a stream.
struct member_source : source {
    tar_reader &t;
    uint64_t size;
    member_source(tar_reader &r, uint64_t n) : t(r), size(n) {}
    long read(unsigned char *buf, size_t n) override
    {
        if (size == 0)
            return 0;
        size_t chunk = n < size ? n : static_cast<size_t>(size);
        long r = t.in.read(buf, chunk);
        if (r == 0)
            return t.broken();
        if (r > 0) {
            size -= static_cast<uint64_t>(r);
            t.left -= static_cast<uint64_t>(r);
        }
        return r;
    }
};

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
int split_name(checker &ck, const std::string &name, std::vector<std::string> *parts)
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

bool is_known_app(const std::string &name)
{
    struct app_info *app;
    list_for_each_entry(app, &app_list, list)
    {
        if (name == app->name)
            return true;
    }
    return false;
}

// Where a member lies: inside `app`/ or, for the root directory entry alone, at the top.
int check_place(checker &ck, const std::vector<std::string> &parts, const std::string &app,
                char type)
{
    if (parts.empty() && type == '5')
        return 0;
    if (!parts.empty() && parts[0] == app)
        return 0;
    std::string path = join(parts, parts.size());
    if (path.compare(0, sizeof kStateDir - 1, kStateDir) == 0)
        return ck.fail("invalid ipk: member in the package tool's state");
    if (!parts.empty() && is_known_app(parts[0]))
        return ck.fail("invalid ipk: member in another app's directory");
    return ck.fail("invalid ipk: member outside the app directory");
}

// A symbolic link at `parts` may climb with leading ".." as long as it stays inside the app's
// directory, then only descend: a ".." after a name could climb out of a link that the name is.
int check_link_target(checker &ck, const std::vector<std::string> &parts, const std::string &target)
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

// The members of one data archive, checked one by one as they come.
struct data_check {
    checker &ck;
    std::string app;
    uint64_t budget;
    uint64_t used = 0;
    size_t names_bytes = 0;
    std::set<std::string> dirs;  // every directory that a member lies beneath
    std::set<std::string> links; // every symbolic link
    std::vector<std::string> parts;

    data_check(checker &c, const char *name) : ck(c), app(name)
    {
        uint64_t space = free_bytes();
        budget = space < OSTREL_UNPACK_LIMIT ? space : OSTREL_UNPACK_LIMIT;
    }

    int keep(std::set<std::string> &set, const std::string &path)
    {
        if (set.insert(path).second)
            names_bytes += path.size() + 32;
        return names_bytes > kNamesLimit ? ck.fail("invalid ipk: too many members") : 0;
    }

    int check_type(const tar_member &m)
    {
        switch (m.type) {
        case '0':
        case '\0':
        case '7':
            return 0;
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

    // Members beneath a symbolic link of the archive would be written wherever it points.
    int check_beneath(char type)
    {
        std::string path = join(parts, parts.size());
        for (size_t n = 1; n < parts.size(); ++n) {
            std::string dir = join(parts, n);
            if (links.count(dir) != 0)
                return ck.fail("invalid ipk: member beneath a symbolic link");
            if (keep(dirs, dir) != 0)
                return -1;
        }
        if (type != '2')
            return 0;
        if (dirs.count(path) != 0)
            return ck.fail("invalid ipk: member beneath a symbolic link");
        return keep(links, path);
    }

    int member(const tar_member &m)
    {
        if (check_type(m) != 0 || charge(m) != 0)
            return -1;
        // Tools that know no long names take the plain header's: both must be sound.
        if (m.header_name != m.name) {
            if (split_name(ck, m.header_name, &parts) != 0 ||
                check_place(ck, parts, app, m.type) != 0)
                return -1;
        }
        if (split_name(ck, m.name, &parts) != 0 || check_place(ck, parts, app, m.type) != 0)
            return -1;
        if (m.type == '2') {
            if (check_link_target(ck, parts, m.link) != 0)
                return -1;
            if (m.header_link != m.link && check_link_target(ck, parts, m.header_link) != 0)
                return -1;
        }
        return check_beneath(m.type);
    }
};

int check_data_archive(checker &ck, tar_reader &outer, uint64_t size, const char *name)
{
    member_source content(outer, size);
    gunzip data(content, ck, "data archive", kDataStreamLimit);
    tar_reader t(data, ck, "data archive");
    data_check dc(ck, name);
    tar_member m;
    for (;;) {
        int r = t.next(&m);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        if (dc.member(m) != 0)
            return -1;
    }
    // The rest of the member: NUL padding of the archive, then the end of the gzip data.
    return t.finish();
}

// Whether an outer member is the data archive: tools match "data.tar.gz" with or without
// leading "./" and doubled slashes.
bool is_data_member(const std::string &name)
{
    size_t i = 0;
    while (i < name.size()) {
        if (name[i] == '/')
            ++i;
        else if (name.compare(i, 2, "./") == 0)
            i += 2;
        else
            break;
    }
    return name.compare(i, std::string::npos, "data.tar.gz") == 0;
}

// Walks the package file. With a name, its data archive is checked too.
int walk_package(checker &ck, const char *pkg_path, const char *name)
{
    if (pkg_path == nullptr || pkg_path[0] == '\0')
        return ck.fail("invalid ipk");
    file_source file(open(pkg_path, O_RDONLY | O_CLOEXEC | O_NOCTTY), ck);
    if (file.fd < 0)
        return ck.fail("invalid ipk: cannot open it");
    gunzip outer(file, ck, "package", OSTREL_OUTER_LIMIT);
    tar_reader t(outer, ck, "package");
    tar_member m;
    int data_members = 0;
    for (;;) {
        int r = t.next(&m);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        // Tools that know no long names take the plain header's name.
        if (name == nullptr || (!is_data_member(m.name) && !is_data_member(m.header_name)))
            continue;
        if (++data_members > 1)
            return ck.fail("invalid ipk: two data archives");
        if (m.type != '0' && m.type != '\0' && m.type != '7')
            return ck.fail("invalid ipk: data archive is not a file");
        if (check_data_archive(ck, t, m.size, name) != 0)
            return -1;
    }
    if (t.finish() != 0)
        return -1;
    if (name != nullptr && data_members == 0)
        return ck.fail("invalid ipk: no data archive");
    return 0;
}

} // namespace

int pkg_check_size(const char *pkg_path, char *reason, size_t size)
{
    checker ck(reason, size);
    if (walk_package(ck, pkg_path, nullptr) == 0 || !ck.bound)
        return 0;
    _log(4, "%s: %s: %s\n", "pkg_check_size", pkg_path != nullptr ? pkg_path : "(null)", reason);
    return -1;
}

int pkg_check_data(const char *pkg_path, const char *name, char *reason, size_t size)
{
    checker ck(reason, size);
    std::string_view state(kStateDir);
    if (name == nullptr || name[0] == '\0')
        ck.fail("invalid ipk");
    else if (state.substr(0, state.find('/')) == name) // its directory would hold the state
        ck.fail("invalid ipk: name of the package tool's state directory");
    else if (walk_package(ck, pkg_path, name) == 0)
        return 0;
    _log(4, "%s: %s: %s\n", "pkg_check_data", pkg_path != nullptr ? pkg_path : "(null)", reason);
    return -1;
}
