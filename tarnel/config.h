#pragma once
// Region table that maps the device's region code to its directory on the policy server.
#include <cstdint>

extern "C" {
#include <cms.h>
}

struct tarnel_region {
    uint16_t region_code;
    char short_name[8];
    char full_name[16];
    char lang[8];
};

#define TARNEL_REGION_ROWS 44
extern const tarnel_region g_region_table[TARNEL_REGION_ROWS];

// Directory of the policy server for `code`: "QKW" for the 0x43xx and 0x44xx codes, the first
// table row with that code, or row 0's when none has it.
const char *tarnel_region_dir(uint16_t code);

// Takes the configuration lock under the name `caller` (5000 ms) and reads object `oid`. Returns
// the copy with the lock still held; nullptr when either step failed, logged under `caller`
// ("failed to get lock, ret=%d", or `get_failed` with ", ret=%d"), the lock then not held.
void *tarnel_lock_and_get(MdmObjectId oid, const char *caller, const char *get_failed);
