// Reading gzip-compressed tar archives in memory, header by header.
// 32-bit builds: sizes and offsets of large files.
#define _FILE_OFFSET_BITS 64
#include "tar_stream.h"

#include "clock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace ostrel
{
namespace
{

const size_t kBlock = 512;
// GNU long names and pax records.
const size_t kMetaLimit = 65536;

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

// The checksum is octal: a base-256 one is refused by some tools, which then read on from the
// member's content as if it were headers.
bool checksum_ok(const unsigned char *h)
{
    uint64_t stored = 0;
    if ((h[148] & 0x80) != 0 || !field_number(h + 148, 8, &stored))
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

} // namespace

look::look(char *r, size_t n, unsigned int limit_ms)
    : reason(r), size(n), deadline(monotonic_ms() + limit_ms), time_limit_ms(limit_ms)
{
}

int look::fail(const char *format, ...)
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

int look::fail_bound(const char *what, unsigned int mib)
{
    bound = bound || !failed;
    return fail("invalid ipk: %s unpacks to more than %u MiB", what, mib);
}

bool look::timed_out()
{
    if (monotonic_ms() < deadline)
        return false;
    bound = bound || !failed;
    fail("invalid ipk: looking into it took more than %u s", time_limit_ms / 1000);
    return true;
}

file_source::~file_source()
{
    if (fd >= 0)
        close(fd);
}

long file_source::read(unsigned char *buf, size_t n)
{
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0)
            return static_cast<long>(r);
        if (errno != EINTR)
            return lk.fail("invalid ipk: cannot read it");
    }
}

gunzip::gunzip(source &s, look &l, const char *w, uint64_t lim) : in(s), lk(l), what(w), limit(lim)
{
    ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
}

gunzip::~gunzip()
{
    if (ready)
        inflateEnd(&z);
}

// Refills the input when it is used up: 1, 0 at its end, -1 on failure.
int gunzip::fill()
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
int gunzip::next_member()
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
int gunzip::step()
{
    if (lk.timed_out())
        return -1;
    int r = fill();
    if (r < 0)
        return -1;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
        int more = next_member();
        return more < 0 ? lk.fail("invalid ipk: broken %s", what) : more == 0 ? 1 : 0;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && r > 0))
        return 0;
    return lk.fail("invalid ipk: broken %s", what);
}

long gunzip::read(unsigned char *buf, size_t n)
{
    if (!ready)
        return lk.fail("invalid ipk: no memory to look into it");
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
        return lk.fail_bound(what, static_cast<unsigned int>(limit / 1048576));
    return static_cast<long>(got);
}

std::string bare_member_name(const std::string &name)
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
    return name.substr(i);
}

int tar_reader::broken()
{
    return lk.fail("invalid ipk: broken %s", what);
}

// Reads a record's content into `out` (at most kMetaLimit bytes).
int tar_reader::read_record(uint64_t size, std::string *out)
{
    if (size > kMetaLimit)
        return lk.fail("invalid ipk: member name too long");
    std::vector<unsigned char> buf(static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock));
    if (!buf.empty() && read_full(in, buf.data(), buf.size()) != 1)
        return broken();
    out->assign(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(size));
    return 0;
}

// One pax record set. `global`: from a global header, which may set nothing that names or
// sizes a member (tools differ in how far it reaches).
int tar_reader::parse_pax(std::string_view recs, bool global)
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
        if (eq == std::string_view::npos || eq == 0)
            return broken();
        // Some tools skip further blanks before the key, others keep them in it.
        for (unsigned char c : kv.substr(0, eq)) {
            if (c <= 0x20 || c == 0x7f)
                return broken();
        }
        if (set_pax(kv.substr(0, eq), kv.substr(eq + 1), global) != 0)
            return -1;
    }
    return 0;
}

int tar_reader::set_pax(std::string_view key, std::string_view value, bool global)
{
    bool names = key == "path" || key == "linkpath" || key == "size";
    if (key.substr(0, 11) == "GNU.sparse.")
        return lk.fail("invalid ipk: sparse member");
    if (!names)
        return 0;
    if (global)
        return lk.fail("invalid ipk: global header names members");
    if (key == "path") {
        if (meta.has_name)
            return broken();
        meta.has_name = true;
        meta.name.assign(value);
    } else if (key == "linkpath") {
        if (meta.has_link)
            return broken();
        meta.has_link = true;
        meta.link.assign(value);
    } else {
        if (meta.has_size)
            return broken();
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
int tar_reader::take_meta(char type, uint64_t size)
{
    std::string text;
    switch (type) {
    case 'L':
    case 'K':
        if (read_record(size, &text) != 0)
            return -1;
        text = text.substr(0, text.find('\0'));
        // An empty record is read by some tools as no name at all.
        if (text.empty() || (type == 'L' ? meta.has_name : meta.has_link))
            return broken();
        if (type == 'L') {
            meta.has_name = true;
            meta.name = text;
        } else {
            meta.has_link = true;
            meta.link = text;
        }
        return 1;
    case 'x':
        // A second pax header replaces the first for some tools and adds to it for others.
        if (meta.has_pax || read_record(size, &text) != 0)
            return meta.has_pax ? broken() : -1;
        meta.has_pax = true;
        return parse_pax(text, false) != 0 ? -1 : 1;
    case 'g':
        if (read_record(size, &text) != 0)
            return -1;
        return parse_pax(text, true) != 0 ? -1 : 1;
    default:
        return 0;
    }
}

// The next member: 1, 0 at the end of the archive, -1 on failure.
int tar_reader::next(tar_member *m)
{
    if (left > 0 && !skip_bytes(in, left))
        return lk.failed ? -1 : broken();
    left = 0;
    for (;;) {
        unsigned char h[kBlock];
        int r = read_full(in, h, kBlock);
        if (r < 0)
            return lk.failed ? -1 : broken();
        // The end-of-archive block, or the end of the stream where a header would begin.
        if (r == 0 || all_zero(h, kBlock))
            return meta.any() ? broken() : 0;
        // A header without a name ends the archive for some tools.
        if (h[0] == '\0' || !checksum_ok(h))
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

int tar_reader::fill_member(const unsigned char *h, char type, uint64_t size, tar_member *m)
{
    m->type = type;
    uint64_t mode = 0;
    if (!field_number(h + 100, 8, &mode))
        return broken();
    m->mode = static_cast<unsigned int>(mode & 07777);
    m->header_name = field_text(h, 100);
    // The prefix field of the POSIX format. Under the GNU format the same bytes hold other
    // values, which some tools join to the name all the same: they must be empty there.
    bool gnu = std::memcmp(h + 257, "ustar  \0", 8) == 0;
    if (gnu && !all_zero(h + 345, 155))
        return broken();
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
int tar_reader::finish()
{
    unsigned char buf[16384];
    for (;;) {
        long r = in.read(buf, sizeof buf);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        if (!all_zero(buf, static_cast<size_t>(r)))
            return lk.fail("invalid ipk: data after the end of the %s", what);
    }
}

long member_source::read(unsigned char *buf, size_t n)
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

} // namespace ostrel
