// Writing gzip-compressed tar archives in one plain form.
#include "tar_write.h"

#include "pkg_helpers.h"
#include "tar_stream.h"

#include <cstdio>
#include <cstring>

namespace ostrel
{
namespace
{

const size_t kBlock = 512;
const size_t kNameField = 100;
const size_t kPrefixField = 155;

void put_octal(unsigned char *field, size_t width, uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(v));
    std::memcpy(field, text, width - 1);
    field[width - 1] = '\0';
}

void put_text(unsigned char *field, const std::string &text)
{
    std::memcpy(field, text.data(), text.size());
}

// The checksum, in octal as every tool reads it.
void seal(unsigned char *h)
{
    std::memset(h + 148, ' ', 8);
    unsigned int sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
        sum += h[i];
    put_octal(h + 148, 7, sum);
    h[155] = ' ';
}

// Where to split a name over the prefix and name fields: the slash, or npos when none fits.
size_t split_at(const std::string &name)
{
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        if (at > kPrefixField)
            break;
        size_t rest = name.size() - at - 1;
        if (rest > 0 && rest <= kNameField)
            return at;
    }
    return std::string::npos;
}

} // namespace

gzip_sink::gzip_sink(int f, int level) : fd(f)
{
    // A smaller window and hash than zlib's default: a gateway has little memory to spare, and
    // the archives written here are mostly already compressed programs.
    ready = deflateInit2(&z, level, Z_DEFLATED, 16 + 14, 7, Z_DEFAULT_STRATEGY) == Z_OK;
    failed = !ready;
}

gzip_sink::~gzip_sink()
{
    if (ready)
        deflateEnd(&z);
}

int gzip_sink::drain(int flush)
{
    for (;;) {
        z.next_out = outbuf;
        z.avail_out = sizeof outbuf;
        int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR)
            return -1;
        size_t got = sizeof outbuf - z.avail_out;
        if (got > 0 && !write_all(fd, reinterpret_cast<const char *>(outbuf), got))
            return -1;
        if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0)
            return 0;
    }
}

int gzip_sink::write(const void *p, size_t n)
{
    if (failed)
        return -1;
    z.next_in = static_cast<Bytef *>(const_cast<void *>(p));
    z.avail_in = static_cast<uInt>(n);
    if (drain(Z_NO_FLUSH) != 0 || z.avail_in != 0)
        failed = true;
    return failed ? -1 : 0;
}

int gzip_sink::finish()
{
    if (failed)
        return -1;
    z.next_in = nullptr;
    z.avail_in = 0;
    if (drain(Z_FINISH) != 0)
        failed = true;
    return failed ? -1 : 0;
}

int tar_writer::block(const unsigned char *h)
{
    return out.write(h, kBlock);
}

int tar_writer::pad(uint64_t size)
{
    static const unsigned char zeros[kBlock] = {};
    size_t rest = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
    return rest > 0 ? out.write(zeros, rest) : 0;
}

// A GNU long-name ('L') or long-link ('K') record: its header, then the text and a NUL.
int tar_writer::long_record(char type, const std::string &text)
{
    unsigned char h[kBlock] = {};
    put_text(h, "././@LongLink");
    put_octal(h + 100, 8, 0644);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, text.size() + 1);
    put_octal(h + 136, 12, 0);
    h[156] = static_cast<unsigned char>(type);
    // The record belongs to the GNU format; its header says so, as GNU tar writes it.
    std::memcpy(h + 257, "ustar  \0", 8);
    seal(h);
    if (block(h) != 0 || out.write(text.data(), text.size()) != 0 || out.write("", 1) != 0)
        return -1;
    return pad(text.size() + 1);
}

int tar_writer::header(const std::string &name, char type, unsigned int mode, uint64_t size,
                       const std::string &link)
{
    unsigned char h[kBlock] = {};
    size_t at = name.size() <= kNameField ? std::string::npos : split_at(name);
    if (name.size() <= kNameField) {
        put_text(h, name);
    } else if (at != std::string::npos) {
        put_text(h + 345, name.substr(0, at));
        put_text(h, name.substr(at + 1));
    } else {
        if (long_record('L', name) != 0)
            return -1;
        // Read only by tools that know no long names: a name inside the member's first
        // component, which is the app's directory.
        put_text(h, name.substr(0, name.find('/', 2)) + "/@LongName");
    }
    if (link.size() <= kNameField) {
        put_text(h + 157, link);
    } else {
        if (long_record('K', link) != 0)
            return -1;
        put_text(h + 157, "@LongLink");
    }
    put_octal(h + 100, 8, mode);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, size);
    put_octal(h + 136, 12, static_cast<uint64_t>(mtime));
    h[156] = static_cast<unsigned char>(type);
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    put_text(h + 265, "root");
    put_text(h + 297, "root");
    put_octal(h + 329, 8, 0);
    put_octal(h + 337, 8, 0);
    seal(h);
    return block(h);
}

int tar_writer::content(source &in, uint64_t size)
{
    unsigned char buf[16384];
    uint64_t left = size;
    while (left > 0) {
        size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
        long r = in.read(buf, want);
        if (r <= 0 || out.write(buf, static_cast<size_t>(r)) != 0)
            return -1;
        left -= static_cast<uint64_t>(r);
    }
    return pad(size);
}

int tar_writer::file(const std::string &name, unsigned int mode, const std::string &data)
{
    if (header(name, '0', mode, data.size(), std::string()) != 0 ||
        out.write(data.data(), data.size()) != 0)
        return -1;
    return pad(data.size());
}

int tar_writer::finish()
{
    static const unsigned char zeros[2 * kBlock] = {};
    if (out.write(zeros, sizeof zeros) != 0)
        return -1;
    return out.finish();
}

} // namespace ostrel
