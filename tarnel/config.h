#pragma once
// Region table that maps the device's region code to its directory on the policy server.
#include <cstdint>

extern "C" {
#include <cms.h>
}

struct tarnel_region {
    uint16_t region_code;
    char short_name[8];
};

#define TARNEL_REGION_ROWS 44
extern const tarnel_region g_region_table[TARNEL_REGION_ROWS];

// Directory of the policy server for `code`: "QKW" for the 0x43xx and 0x44xx codes, the first
// table row with that code, or row 0's when none has it.
const char *tarnel_region_dir(uint16_t code);

namespace tarnel
{
// A copy of a configuration object, read under the platform's configuration lock. The lock is
// released as soon as the copy, or the write of it, is done (unlock()); whatever is still held
// at scope exit is released then: the lock first, then the copy is freed.
class config_copy
{
  public:
    // Takes the lock under the name `caller` (5000 ms) and copies object `oid`. When either step
    // fails the copy is empty and the lock is not held, logged under `caller` ("failed to get
    // lock, ret=%d", or `get_failed` with ", ret=%d").
    config_copy(MdmObjectId oid, const char *caller, const char *get_failed);
    ~config_copy();
    config_copy(const config_copy &) = delete;
    config_copy &operator=(const config_copy &) = delete;

    explicit operator bool() const { return obj_ != nullptr; }
    template <typename T> T *as() const { return static_cast<T *>(obj_); }
    // Releases the lock (when held); the copy stays until scope exit.
    void unlock();

  private:
    const char *caller_;
    void *obj_ = nullptr;
    bool locked_ = false;
};
} // namespace tarnel
