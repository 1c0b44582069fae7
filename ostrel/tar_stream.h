#pragma once
// Reading gzip-compressed tar archives in memory, header by header, as the archive tools read
// them (ustar, GNU long names, pax records): nothing is unpacked, and every read is bounded by
// a byte limit and by the deadline of the look it belongs to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

namespace ostrel
{

// One look into a package: its deadline and its first failure, whose reason is kept.
struct look {
    char *reason;
    size_t size;
    int64_t deadline;
    unsigned int time_limit_ms;
    bool failed = false;
    bool bound = false; // the failure is a limit, not a fault of the format

    look(char *r, size_t n, unsigned int limit_ms);

    // Keeps the first reason; always -1.
    int fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A stream that unpacks to more than `mib` MiB.
    int fail_bound(const char *what, unsigned int mib);
    // Past the deadline (the failure is then kept).
    bool timed_out();
};

// A stream of bytes: read() gives the count read, 0 at the end, -1 on failure.
struct source {
    virtual ~source() = default;
    virtual long read(unsigned char *buf, size_t n) = 0;
};

// A file, which the source closes.
struct file_source : source {
    int fd;
    look &lk;
    file_source(int f, look &l) : fd(f), lk(l) {}
    ~file_source() override;
    file_source(const file_source &) = delete;
    file_source &operator=(const file_source &) = delete;
    long read(unsigned char *buf, size_t n) override;
};

// gzip data inflated as gzip -dc does: members one after the other, NUL padding after the
// last. More than `limit` bytes out fail the look.
struct gunzip : source {
    source &in;
    look &lk;
    const char *what;
    uint64_t limit;
    uint64_t total = 0;
    z_stream z{};
    bool ready = false;
    bool ended = false;
    bool in_eof = false;
    unsigned char inbuf[16384];

    gunzip(source &s, look &l, const char *w, uint64_t lim);
    ~gunzip() override;
    gunzip(const gunzip &) = delete;
    gunzip &operator=(const gunzip &) = delete;
    long read(unsigned char *buf, size_t n) override;

  private:
    int fill();
    int next_member();
    int step();
};

// What the tar headers say about one member. `name` and `link` are as a GNU long-name record
// or a pax record give them; `header_name` and `header_link` are the plain header's, which
// tools without those extensions use.
struct tar_member {
    std::string name;
    std::string header_name;
    std::string link;
    std::string header_link;
    char type = '0';
    uint64_t size = 0;
    unsigned int mode = 0;
};

// A member name without its leading "./" and slashes, as the tools match a name they are given.
std::string bare_member_name(const std::string &name);

// The extended values that apply to the next member. Each may come from one record only: where
// a GNU long name and a pax path, or two pax headers, meet, the tools differ in which one wins.
struct pending_meta {
    bool has_name = false;
    bool has_link = false;
    bool has_size = false;
    bool has_pax = false;
    std::string name;
    std::string link;
    uint64_t size = 0;

    bool any() const { return has_name || has_link || has_size || has_pax; }
};

struct tar_reader {
    source &in;
    look &lk;
    const char *what;
    uint64_t left = 0; // content and padding of the current member not read yet
    pending_meta meta;

    tar_reader(source &s, look &l, const char *w) : in(s), lk(l), what(w) {}

    // The next member: 1, 0 at the end of the archive, -1 on failure. What was not read of
    // the member before is skipped.
    int next(tar_member *m);
    // After the end of the archive: whatever follows must be NUL padding, which every tool
    // ignores alike. 0, or -1.
    int finish();
    int broken();
    // Gives every member to `visit` (0 to go on), then checks the end as `finish` does.
    // 0, or -1 on failure or when `visit` refused a member.
    template <typename Visit> int each(Visit visit)
    {
        tar_member m;
        for (int r; (r = next(&m)) != 0;) {
            if (r < 0 || visit(m) != 0)
                return -1;
        }
        return finish();
    }

  private:
    int read_record(uint64_t size, std::string *out);
    int parse_pax(std::string_view recs, bool global);
    int set_pax(std::string_view key, std::string_view value, bool global);
    int take_meta(char type, uint64_t size);
    int fill_member(const unsigned char *h, char type, uint64_t size, tar_member *m);
};

// The content of the member that `t` has just given, as a stream.
struct member_source : source {
    tar_reader &t;
    uint64_t size;
    member_source(tar_reader &r, uint64_t n) : t(r), size(n) {}
    long read(unsigned char *buf, size_t n) override;
};

} // namespace ostrel
