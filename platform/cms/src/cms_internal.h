#pragma once
// Helpers shared by the pieces of the host platform library and its programs.
#include <cms.h>
#include <cms_host.h>

#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

// Files of the host platform, written as on the gateway and resolved against the root.
#define CMS_SMD_SOCKET "/var/smd.sock"
#define CMS_MDM_FILE "/data/mdm.conf"
#define CMS_MDM_LOCK "/var/mdm.lock"
#define CMS_REBOOT_FILE "/var/smd/reboots"
#define CMS_CLOCK_OFFSET_FILE "/var/smd/clock_offset"
#define CMS_FLASH_FILE "/data/flash.img"

// Longest payload a message may carry; a peer announcing more is dropped.
#define CMS_MSG_MAX_DATA (64u * 1024u)

namespace cms
{

// `path` under $GATEWAY_ROOT ("/" or unset: the path itself).
std::string root_path(const char *path);
// Creates every missing directory above `path` (mode 0755); 0 or -1.
int make_parent_dirs(const std::string &path);
// Replaces `path` by `data`: temporary file in the same directory, fsync, rename, fsync of
// the directory. A crash leaves either the old or the new file, never a torn one. 0 or -1.
int write_file_atomic(const std::string &path, const std::string &data, mode_t mode);
int write_file_atomic(const std::string &path, const char *data, size_t len, mode_t mode);
// Removes "<path>.tmp.<pid>" files that writers which no longer run left behind (a kill or a
// power cut during write_file_atomic); the number removed.
int remove_stale_temps(const std::string &path);
// The same for every file of the platform that is replaced whole (data model, flash).
int remove_platform_stale_temps();
// Appends one line to `path` (creating it and its directories); 0 or -1.
int append_line(const std::string &path, const std::string &line);
// Whole file into `out`; 0, or -1 when it cannot be read.
int read_file(const std::string &path, std::string &out);

// Descriptor holder: closes on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Message wire: header then dataLength bytes, over a stream socket.
int write_all(int fd, const void *buf, size_t len);
// 0 when len bytes arrived, 1 at end of stream before any byte, -1 on error or a cut message.
int read_all(int fd, void *buf, size_t len);
// Reads one message (allocated with cmsMem_alloc); 0, 1 at end of stream, -1 on error.
int read_message(int fd, CmsMsgHeader **msg);
int write_message(int fd, const CmsMsgHeader *msg);

// ---- data-model file
using KeyValues = std::vector<std::pair<std::string, std::string>>;
// Parses key=value lines ('#' comments, blank lines). 0, or -1 with the bad line in `err`.
int parse_key_values(const std::string &text, KeyValues &kv, std::string &err);
std::string format_key_values(const KeyValues &kv);
// Reads the data-model file without creating it; 0, or -1 when missing or malformed.
int mdm_read(KeyValues &kv);
// Reads the data-model file, creating it with the defaults (and adding missing keys) first.
int mdm_load(KeyValues &kv);
int mdm_store(const KeyValues &kv);
// Adds the default of every missing key; true when one was missing.
bool add_defaults(KeyValues &kv);
const std::string *kv_find(const KeyValues &kv, const char *key);
void kv_put(KeyValues &kv, const char *key, const std::string &value);
// One value of the data-model file, or `dflt` when the file or the key is missing.
std::string mdm_value(const char *key, const char *dflt);

// True when this process holds the configuration lock.
bool lock_held();

// ---- image buffers (cmsMem_alloc's large buffers; `p` exactly as it returned them)
// Makes the buffer read-only until cmsMem_free or mem_unseal; false for any other pointer.
bool mem_seal(const void *p);
void mem_unseal(const void *p);
// Records that the sealed buffer's first `len` bytes were found a whole, valid image.
void mem_set_validated(const void *p, UINT32 len);
// True when the buffer is sealed and was found valid for exactly `len` bytes since its seal.
bool mem_is_validated(const void *p, UINT32 len);

} // namespace cms
