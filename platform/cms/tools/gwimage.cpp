// gwimage PAYLOAD VERSION OUTPUT: builds a host firmware image (format in cms_host.h).
// gwimage --check IMAGE: prints "valid VERSION" (status 0) or "invalid" (status 1).
// gwimage --flash IMAGE: validates IMAGE and writes it to the flash as the daemon's fetch does
// (status 0, 1 when refused or not written).
#include "cms_internal.h"

#include <cstdio>
#include <cstring>

namespace
{

// Command line front end to the image functions of the platform library: main picks one mode by
// argument count and option, and the mode's return value becomes the exit status. Status 1 is kept
// for an image that was refused or not written, while 2 means wrong usage or a file or version
// that could not be used.
int usage()
{
    std::fprintf(stderr, "usage: gwimage PAYLOAD VERSION OUTPUT\n       gwimage --check IMAGE\n"
                         "       gwimage --flash IMAGE\n");
    return 2;
}

int check(const char *path)
{
    std::string data;
    // The image functions take a 32-bit length, so a larger file is turned away before the cast
    // could cut its size.
    if (cms::read_file(path, data) != 0 || data.size() > 0xFFFFFFFFu) {
        std::fprintf(stderr, "gwimage: cannot read %s\n", path);
        return 2;
    }
    CmsImageFormat f = cmsImg_validateImage(data.data(), static_cast<UINT32>(data.size()), nullptr);
    if (f != CMS_IMAGE_FORMAT_FLASH) {
        std::printf("invalid\n");
        return 1;
    }
    char version[CMS_HOST_IMAGE_VERSION_LEN];
    // The version text starts 12 bytes into the image. It is copied only after validation, since a
    // very short file would be read past its end.
    std::memcpy(version, data.data() + 12, sizeof version);
    std::printf("valid %s\n", version);
    return 0;
}

int flash(const char *path)
{
    std::string data;
    if (cms::read_file(path, data) != 0 || data.size() > 0xFFFFFFFFu) {
        std::fprintf(stderr, "gwimage: cannot read %s\n", path);
        return 2;
    }
    const UINT32 len = static_cast<UINT32>(data.size());
    CmsImageFormat f = cmsImg_validateImage(data.data(), len, nullptr);
    // The format test comes first and short-circuits, so a refused image never reaches the flash
    // writer. Both failures print the same text and return 1.
    if (f != CMS_IMAGE_FORMAT_FLASH ||
        cmsImg_writeValidatedImage_noReboot(&data[0], len, f, nullptr) != CMSRET_SUCCESS) {
        std::printf("not written\n");
        return 1;
    }
    std::printf("written\n");
    return 0;
}

int build(const char *payload_path, const char *version, const char *out)
{
    std::string payload;
    // This limit leaves 65535 bytes of the 32-bit image length for what is added to the payload.
    if (cms::read_file(payload_path, payload) != 0 || payload.size() > 0xFFFF0000u) {
        std::fprintf(stderr, "gwimage: cannot read %s\n", payload_path);
        return 2;
    }
    UINT32 len = 0;
    char *img =
        cmsImg_buildHostImage(payload.data(), static_cast<UINT32>(payload.size()), version, &len);
    if (img == nullptr) {
        std::fprintf(stderr, "gwimage: version longer than %u characters\n",
                     CMS_HOST_IMAGE_VERSION_LEN - 1);
        return 2;
    }
    // The explicit length keeps zero bytes in the image from ending the string early.
    int rc = cms::write_file_atomic(out, std::string(img, len), 0644);
    // Freed before rc is looked at, so the failure path releases the buffer too.
    cmsMem_free(img);
    if (rc != 0) {
        std::fprintf(stderr, "gwimage: cannot write %s\n", out);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
        return check(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--flash") == 0)
        return flash(argv[2]);
    if (argc == 4)
        return build(argv[1], argv[2], argv[3]);
    return usage();
}
