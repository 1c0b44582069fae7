#pragma once
// Host build of the operator platform library: device information and platform version.
// On a gateway the SDK's library takes the place of this one.
#ifdef __cplusplus
extern "C" {
#endif

// Device information. Callers rely only on the second member.
struct quarn_devinfo {
    unsigned int size;   // size of this record in bytes
    char *device_type;   // may be null
    char *hw_version;    // may be null
    char *serial_number; // may be null
};

// Opens the library's bus session; `arg` is reserved and may be null. Returns 0.
int quarn_ubus_start(void *arg);
// Platform version text; read-only and valid for the life of the process. Never null.
const char *quarn_get_version(void);
// New device-information record, or null when the platform has none. Release it with
// quarn_free_devinfo.
struct quarn_devinfo *quarn_get_devinfo(void);
// Releases a record from quarn_get_devinfo; null does nothing.
void quarn_free_devinfo(struct quarn_devinfo *info);
// Ends what quarn_ubus_start began.
void quarn_ubus_done(void);

#ifdef __cplusplus
}
#endif
