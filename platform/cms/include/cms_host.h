#pragma once
// Host-only additions to the management platform library, for tests and the host tools.
// Not part of the gateway API: daemon code never includes this header.
//
// Files of the host platform (all under $GATEWAY_ROOT):
//   /var/smd.sock          message socket of smd
//   /data/mdm.conf         the data model (key=value lines), created with defaults when missing
//   /var/mdm.lock          the configuration lock (flock); holder written into it
//   /var/smd/reboots       one line per reboot request that smd received
//   /var/smd/clock_offset  seconds (signed decimal) added to the monotonic clock, when present
//   /data/flash.img        the last image written to flash
#include <cms.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives every log_log line that passes the level filter, in place of standard error.
 * `text` is the formatted message as given (a trailing newline included). NULL restores
 * standard error. */
typedef void (*CmsLogHook)(CmsLogLevel level, const char *func, const char *text);
void cmsLog_setHook(CmsLogHook hook);

/* Clock seam: cmsTms_get (and with it every timer) reads the monotonic clock plus this
 * in-process offset plus the offset in /var/smd/clock_offset. Moving it forward makes pending
 * timers due without a real wait. */
void cmsTms_setOffset(SINT32 seconds);
SINT32 cmsTms_getOffset(void);

/* Message wire of the host platform: the 40-byte header, then dataLength bytes, over a stream
 * socket. A peer's first message is CMS_MSG_HELLO with src set to its entity; smd answers it
 * with a response whose wordData is the status (0: accepted). */
#define CMS_MSG_HELLO 0x7F000001u
/* Sent by a peer to itself through smd after a send-and-wait-for-reply exchange that read other
 * messages ahead of its reply: its arrival makes the event handle readable for them. Receiving
 * drops it. */
#define CMS_MSG_WAKE 0x7F000002u

/* Host image format (all integers big-endian):
 *   offset 0   8 bytes  magic "GWIMAGE1"
 *   offset 8   4 bytes  payload length
 *   offset 12 32 bytes  version text, NUL-padded (at most 31 characters)
 *   offset 44 32 bytes  SHA-256 of the payload
 *   offset 76           payload
 * cmsImg_validateImage gives CMS_IMAGE_FORMAT_FLASH for a whole, intact image. */
#define CMS_HOST_IMAGE_MAGIC "GWIMAGE1"
#define CMS_HOST_IMAGE_HEADER_LEN 76u
#define CMS_HOST_IMAGE_VERSION_LEN 32u
/* Builds an image of `payload` into a new buffer (cmsMem_free) of *imageLen bytes; NULL when
 * the version does not fit or memory is short. */
char *cmsImg_buildHostImage(const char *payload, UINT32 payloadLen, const char *version,
                            UINT32 *imageLen);
/* 0, or -1 when the crypto library fails (digest then undefined). */
int cmsImg_sha256(const void *data, size_t len, UINT8 digest[32]);

#ifdef __cplusplus
}
#endif
