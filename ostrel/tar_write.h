#pragma once
// Writing gzip-compressed tar archives in the one form that every archive tool reads alike:
// POSIX ustar headers (a long name split over the prefix and name fields at a slash), and a GNU
// long-name or long-link record before a header only where a name or link target cannot fit.
// No other records, no owners but root, no times but the one given.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

namespace ostrel
{

struct source;

// Deflates into a file descriptor, which the caller owns.
struct gzip_sink {
    int fd;
    z_stream z{};
    bool ready = false;
    bool failed = false;
    unsigned char outbuf[16384];

    // `level` as zlib takes it: 0 stores, 1 is the quickest compression.
    gzip_sink(int f, int level);
    ~gzip_sink();
    gzip_sink(const gzip_sink &) = delete;
    gzip_sink &operator=(const gzip_sink &) = delete;
    int write(const void *p, size_t n);
    // Ends the gzip stream. 0, or -1 when any write failed.
    int finish();

  private:
    int drain(int flush);
};

struct tar_writer {
    gzip_sink &out;
    int64_t mtime;

    tar_writer(gzip_sink &o, int64_t t) : out(o), mtime(t) {}
    // A member's header: type '0' (with `size` bytes of content to follow through content()),
    // '5' or '2' (with `link`). `name` is written as given. 0, or -1.
    int header(const std::string &name, char type, unsigned int mode, uint64_t size,
               const std::string &link);
    // The content of a file member, then its padding: exactly `size` bytes from `in`.
    int content(source &in, uint64_t size);
    // A whole file member from memory.
    int file(const std::string &name, unsigned int mode, const std::string &data);
    // The end-of-archive blocks, then the end of the gzip stream.
    int finish();

  private:
    int block(const unsigned char *h);
    int long_record(char type, const std::string &text);
    int pad(uint64_t size);
};

} // namespace ostrel
