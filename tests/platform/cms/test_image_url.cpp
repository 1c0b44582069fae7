// Host image format, configuration-file recognition, flash write and URL parsing.
#include "cms_internal.h"
#include "temp_root.h"

#include <cms_host.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// High four bits first, two lowercase digits per byte: 0xba becomes "ba", so a 32-byte digest
// gives 64 characters.
std::string hex(const UINT8 *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

TEST(Sha256, KnownDigests)
{
    // The lengths matter against the 64-byte block. The 56-byte input plus the 0x80 marker and the
    // 8-byte length needs 65 bytes, so the padding spills into a second block; 1000 bytes fill 15
    // blocks and leave 40 over.
    struct Case {
        std::string in;
        const char *want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", // two padding blocks
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case &c : cases) {
        UINT8 d[32];
        ASSERT_EQ(cmsImg_sha256(c.in.data(), c.in.size(), d), 0);
        EXPECT_EQ(hex(d, 32), c.want) << c.in.size();
    }
}

class Image : public TempRoot
{
  protected:
    // Copies by `len`, as an image may hold zero bytes, and frees the platform's buffer at once. A
    // failed build is recorded and yields an empty string; ASSERT_NE cannot be used in a function
    // that returns a value.
    std::string build(const std::string &payload, const char *version)
    {
        UINT32 len = 0;
        char *img = cmsImg_buildHostImage(payload.data(), static_cast<UINT32>(payload.size()),
                                          version, &len);
        EXPECT_NE(img, nullptr);
        std::string s = img != nullptr ? std::string(img, len) : std::string();
        cmsMem_free(img);
        return s;
    }
    static CmsImageFormat validate(const std::string &img)
    {
        return cmsImg_validateImage(img.data(), static_cast<UINT32>(img.size()), nullptr);
    }
};

TEST_F(Image, WholeImageIsFirmwareAndEveryDamageIsRefused)
{
    std::string img = build(std::string(5000, 'F'), "V2.0.1");
    ASSERT_EQ(img.size(), 5000u + CMS_HOST_IMAGE_HEADER_LEN);
    EXPECT_EQ(validate(img), CMS_IMAGE_FORMAT_FLASH);

    // One bit changes in the payload while the header stays as built, so only a check that covers
    // the payload can notice it.
    std::string flipped = img;
    flipped[CMS_HOST_IMAGE_HEADER_LEN + 4000] ^= 1;
    std::string bad_magic = img;
    bad_magic[0] = 'X';
    std::string longer = img + "x";
    std::string no_nul = img;
    // Fills the whole version field, which starts at offset 12, so that no terminator is left in
    // it; a reader taking the version as a C string would run on into whatever follows.
    std::memset(&no_nul[12], 'v', CMS_HOST_IMAGE_VERSION_LEN);
    // Sizes count in both directions: one byte short, one byte extra and one byte less than a full
    // header are each refused.
    for (const std::string &bad :
         {flipped, bad_magic, img.substr(0, img.size() - 1), longer, no_nul,
          img.substr(0, CMS_HOST_IMAGE_HEADER_LEN - 1), std::string("plain text")})
        EXPECT_EQ(validate(bad), CMS_IMAGE_FORMAT_INVALID) << bad.size();

    UINT32 len = 0;
    // A version of 32 characters gives no image at all rather than one with a shortened version.
    EXPECT_EQ(cmsImg_buildHostImage("x", 1, std::string(32, 'v').c_str(), &len), nullptr);
}

TEST_F(Image, ConfigurationFileIsRecognisedAndNeverFlashed)
{
    std::string cfg =
        "<?xml version=\"1.0\"?>\n<GatewayConfig>\n" + std::string(200, ' ') + "</GatewayConfig>\n";
    EXPECT_TRUE(cmsImg_isConfigFileLikely(cfg.c_str()));
    EXPECT_EQ(validate(cfg), CMS_IMAGE_FORMAT_XML_CFG);
    std::string other_xml = "<?xml version=\"1.0\"?>\n<html>" + std::string(100, ' ');
    EXPECT_FALSE(cmsImg_isConfigFileLikely(other_xml.c_str()));
    // The root element must come early: here it starts at offset 81 (21 for the declaration, 60
    // spaces), in the accepted file at offset 22.
    std::string late_root = "<?xml version=\"1.0\"?>" + std::string(60, ' ') + "<GatewayConfig>";
    EXPECT_FALSE(cmsImg_isConfigFileLikely(late_root.c_str()));
    // Ends inside the declaration, so the check has to cope with a string shorter than what it
    // looks for.
    EXPECT_FALSE(cmsImg_isConfigFileLikely("<?xm"));

    std::string copy = cfg;
    EXPECT_NE(cmsImg_writeValidatedImage_noReboot(&copy[0], static_cast<UINT32>(copy.size()),
                                                  CMS_IMAGE_FORMAT_XML_CFG, nullptr),
              CMSRET_SUCCESS);
    // The refusal must come before the flash file is created, not merely be reported after it.
    EXPECT_NE(access(path("/data/flash.img").c_str(), F_OK), 0);
}

TEST_F(Image, FlashWriteStoresTheImageAndRechecksIt)
{
    std::string img = build("payload bytes", "V3");
    // Nothing validated this buffer first: the format argument is only the caller's word, and the
    // bytes live in a std::string, not in the platform's allocator.
    ASSERT_EQ(cmsImg_writeValidatedImage_noReboot(&img[0], static_cast<UINT32>(img.size()),
                                                  CMS_IMAGE_FORMAT_FLASH, nullptr),
              CMSRET_SUCCESS);
    std::string flashed;
    ASSERT_EQ(cms::read_file(path("/data/flash.img"), flashed), 0);
    EXPECT_EQ(flashed, img);

    // Bytes changed after validation are refused and the flash keeps the last good image.
    std::string other = build("other payload", "V4");
    // The last byte belongs to the payload, so the header still looks right and the writer has to
    // hash to find the change.
    other.back() ^= 1;
    EXPECT_EQ(cmsImg_writeValidatedImage_noReboot(&other[0], static_cast<UINT32>(other.size()),
                                                  CMS_IMAGE_FORMAT_FLASH, nullptr),
              CMSRET_INVALID_IMAGE);
    ASSERT_EQ(cms::read_file(path("/data/flash.img"), flashed), 0);
    EXPECT_EQ(flashed, img);
}

// Image buffers of the platform's allocator (4 MiB and more) are what the daemon downloads
// into; the flash writer skips its own hash only for such a buffer sealed by validation.
class ImageBuffer : public Image
{
  protected:
    // The payload alone is 4194304 bytes; the header on top keeps the buffer above the 4 MiB mark.
    static constexpr UINT32 kPayload = 4u << 20;
    // Owned by the fixture. A test may replace it but must leave a live buffer here, since
    // TearDown frees whatever it points to.
    char *img = nullptr;
    UINT32 len = 0;

    void SetUp() override
    {
        Image::SetUp();
        // The death tests' child starts afresh: the emulator that runs the ARM build has threads.
        testing::FLAGS_gtest_death_test_style = "threadsafe";
        std::string payload(kPayload, 'P');
        payload[12345] = 'Q';
        img = cmsImg_buildHostImage(payload.data(), kPayload, "V5", &len);
        ASSERT_NE(img, nullptr);
    }
    void TearDown() override
    {
        cmsMem_free(img);
        Image::TearDown();
    }
    CmsImageFormat validate_buf(const char *buf) const
    {
        return cmsImg_validateImage(buf, len, nullptr);
    }
    // Claims the flash format whether or not the buffer was validated, so a refusal comes from the
    // writer's own check.
    CmsRet write_buf(char *buf) const
    {
        return cmsImg_writeValidatedImage_noReboot(buf, len, CMS_IMAGE_FORMAT_FLASH, nullptr);
    }
    bool flash_exists() const { return access(path("/data/flash.img").c_str(), F_OK) == 0; }
};

TEST_F(ImageBuffer, ValidatedBufferIsWrittenAndAWriteIntoItFaultsBeforeTheFlash)
{
    ASSERT_EQ(validate_buf(img), CMS_IMAGE_FORMAT_FLASH);
    // Reading a sealed buffer still works; only stores fault.
    const std::string good(img, len);
    // The bytes cannot be changed between validation and flash write: the store faults.
    EXPECT_DEATH(
        {
            img[CMS_HOST_IMAGE_HEADER_LEN + 7] ^= 1;
            write_buf(img);
        },
        "");
    EXPECT_FALSE(flash_exists());

    // The store above ran in the death test's child process, so this process still holds the
    // validated, unchanged image.
    ASSERT_EQ(write_buf(img), CMSRET_SUCCESS);
    std::string flashed;
    ASSERT_EQ(cms::read_file(path("/data/flash.img"), flashed), 0);
    EXPECT_TRUE(flashed == good);
}

TEST_F(ImageBuffer, BufferChangedAfterValidationIsNeverFlashed)
{
    // Each way changed bytes can reach the writer once the image was validated; the writer
    // must hash them again and refuse them. `change` returns the buffer handed to the writer
    // (a new one is freed afterwards, unless it took the place of the fixture's image).
    struct Case {
        const char *name;
        // Takes the pointer by reference so that a case can free the fixture's image and put a new
        // buffer in its place.
        char *(*change)(char *&img, UINT32 len);
        // Selects the matching release: std::free for a malloc buffer, cmsMem_free for the others.
        bool from_malloc;
    } cases[] = {
        {"unsealed after validation",
         [](char *&b, UINT32 n) {
             // Without this the next line would fault, as validation left the buffer read-only.
             cms::mem_unseal(b);
             b[n - 1] ^= 1;
             return b;
         },
         false},
        {"a changed copy in another image buffer",
         [](char *&b, UINT32 n) {
             // The original stays validated and sealed, but that must not vouch for a second
             // buffer of the same length.
             auto *copy = static_cast<char *>(cmsMem_alloc(n, 0));
             std::memcpy(copy, b, n);
             copy[n - 1] ^= 1;
             return copy;
         },
         false},
        {"a changed copy outside the allocator",
         [](char *&b, UINT32 n) {
             auto *copy = static_cast<char *>(std::malloc(n));
             std::memcpy(copy, b, n);
             copy[n - 1] ^= 1;
             return copy;
         },
         true},
        {"freed, allocated again and filled with changed bytes",
         [](char *&b, UINT32 n) {
             // The bytes are saved before the free. If the new buffer lands on the old address, a
             // seal remembered by address alone would wrongly let the changed bytes through.
             std::string bytes(b, n);
             cmsMem_free(b);
             b = static_cast<char *>(cmsMem_alloc(n, 0)); // often at the same address
             std::memcpy(b, bytes.data(), n);
             b[n - 1] ^= 1;
             return b;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every round starts from an intact image, which is why the loop flips the changed byte
        // back before going on.
        ASSERT_EQ(validate_buf(img), CMS_IMAGE_FORMAT_FLASH);
        char *buf = c.change(img, len);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(write_buf(buf), CMSRET_INVALID_IMAGE);
        EXPECT_FALSE(flash_exists());
        buf[len - 1] ^= 1; // a buffer the writer refused is left writable
        // The first and last cases hand back the fixture's own image, which the next round and
        // TearDown still need; the two copies are freed here.
        if (buf == img)
            continue;
        if (c.from_malloc)
            std::free(buf);
        else
            cmsMem_free(buf);
    }
}

TEST_F(ImageBuffer, WriteOfAnUnvalidatedBufferRechecksItAndLeavesItWritable)
{
    // No validation came before, so the writer hashes the buffer itself and accepts it.
    ASSERT_EQ(write_buf(img), CMSRET_SUCCESS);
    img[CMS_HOST_IMAGE_HEADER_LEN] ^= 1; // writable again once the writer is done
    EXPECT_EQ(write_buf(img), CMSRET_INVALID_IMAGE);
    std::string flashed;
    ASSERT_EQ(cms::read_file(path("/data/flash.img"), flashed), 0);
    // Undoes the change so that the image again equals what the first write stored; the refused
    // second write must have left that in place.
    img[CMS_HOST_IMAGE_HEADER_LEN] ^= 1;
    EXPECT_TRUE(flashed == std::string(img, len));
}

TEST_F(ImageBuffer, OverrunPastTheBufferFaults)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the length up to whole pages: with 4096-byte pages a length of 4194404 gives 4198400.
    // A store between `len` and that point would still land in the buffer's last page and need not
    // fault.
    const size_t end = (len + page - 1) / page * page;
    EXPECT_DEATH(img[end] = 1, "");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer still sees the first byte past the buffer, inside its last page.
    EXPECT_DEATH(img[len] = 1, "heap-buffer-overflow|use-after-poison");
#endif
}

TEST(Url, ParsesProtocolHostPortAndPath)
{
    // Port 0 stands for a URL that names none, and a missing path is an empty string. IPv6 hosts
    // lose their brackets. A line break at the very end is accepted and kept in the path, but one
    // followed by more text is refused. Schemes are case-sensitive, and a written port must be a
    // plain number from 1 to 65535. In refused rows only `url` and `ret` are compared.
    struct Case {
        const char *url;
        CmsRet ret;
        UrlProto proto;
        const char *host;
        UINT16 port;
        const char *path;
    } cases[] = {
        {"http://10.1.2.3/fw/image.bin", CMSRET_SUCCESS, URL_PROTO_HTTP, "10.1.2.3", 0,
         "/fw/image.bin"},
        {"https://fw.example.net:8443/a?b=c", CMSRET_SUCCESS, URL_PROTO_HTTPS, "fw.example.net",
         8443, "/a?b=c"},
        {"http://host", CMSRET_SUCCESS, URL_PROTO_HTTP, "host", 0, ""},
        {"http://host:81", CMSRET_SUCCESS, URL_PROTO_HTTP, "host", 81, ""},
        {"ftp://h/x", CMSRET_SUCCESS, URL_PROTO_FTP, "h", 0, "/x"},
        {"tftp://h/x", CMSRET_SUCCESS, URL_PROTO_TFTP, "h", 0, "/x"},
        {"http://[::1]:8080/x", CMSRET_SUCCESS, URL_PROTO_HTTP, "::1", 8080, "/x"},
        {"http://h/fw.bin\r\n", CMSRET_SUCCESS, URL_PROTO_HTTP, "h", 0, "/fw.bin\r\n"},
        {"gopher://h/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"HTTP://h/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http:///x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://h:/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://h:0/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://h:65536/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://h:8a/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://h\r\nX-Evil: 1/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://h/x\r\nX-Evil: 1", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"http://a b/x", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
        {"", CMSRET_INVALID_ARGUMENTS, URL_PROTO_HTTP, nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        UrlProto proto = URL_PROTO_TFTP;
        char *host = nullptr, *path = nullptr;
        // No row expects 99, so a parser that leaves the port untouched fails even where the URL
        // has none.
        UINT16 port = 99;
        ASSERT_EQ(cmsUtl_parseUrl(c.url, &proto, &host, &port, &path), c.ret);
        if (c.ret != CMSRET_SUCCESS) {
            // On failure both strings must still be null, so the caller has nothing to free.
            EXPECT_EQ(host, nullptr);
            EXPECT_EQ(path, nullptr);
            continue;
        }
        EXPECT_EQ(proto, c.proto);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
        // On success both strings belong to the caller, even an empty path.
        cmsMem_free(host);
        cmsMem_free(path);
    }
}

TEST(Url, DottedIpv4Only)
{
    EXPECT_TRUE(cmsUtl_isValidIpAddress(AF_INET, "192.168.1.1"));
    // Too few parts, a part above 255, a name, an IPv6 address, a trailing space and an empty
    // string: the whole string has to be an address of the family asked for.
    for (const char *bad : {"192.168.1", "256.1.1.1", "host.example", "::1", "1.2.3.4 ", ""})
        EXPECT_FALSE(cmsUtl_isValidIpAddress(AF_INET, bad)) << bad;
    EXPECT_FALSE(cmsUtl_isValidIpAddress(AF_INET, nullptr));
}

} // namespace
