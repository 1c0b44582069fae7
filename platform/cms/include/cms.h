#pragma once
// Host build of the gateway management platform: the calls the upgrade daemon uses.
// On a gateway the SDK's own headers and libraries take the place of this one.
#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t UBOOL8;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t SINT32;

typedef enum {
    CMSRET_SUCCESS = 0,
    CMSRET_METHOD_NOT_SUPPORTED = 9000,
    CMSRET_REQUEST_DENIED = 9001,
    CMSRET_INTERNAL_ERROR = 9002,
    CMSRET_INVALID_ARGUMENTS = 9003,
    CMSRET_RESOURCE_EXCEEDED = 9004,
    CMSRET_TIMED_OUT = 9005,
    CMSRET_OBJECT_NOT_FOUND = 9006,
    CMSRET_DISCONNECTED = 9007,
    CMSRET_NO_MORE_INSTANCES = 9008,
    CMSRET_INVALID_IMAGE = 9009,
    CMSRET_LOCK_TIMEOUT = 9010,
} CmsRet;

typedef UINT16 CmsEntityId;
#define EID_TARNEL ((CmsEntityId)5015)
#define EID_SMD ((CmsEntityId)20)

/* ---- logging ---- */
typedef enum {
    LOG_LEVEL_ERR = 3,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_DEBUG = 7,
} CmsLogLevel;

void cmsLog_initWithName(CmsEntityId eid, const char *appName);
void cmsLog_setLevel(CmsLogLevel level);
CmsLogLevel cmsLog_getLevel(void);
void cmsLog_cleanup(void);
/* "Error", "Notice", "Debug" (any case); anything else gives LOG_LEVEL_ERR. */
CmsLogLevel cmsUtl_logLevelStringToEnum(const char *logLevel);
void log_log(CmsLogLevel level, const char *func, UINT32 lineNum, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- messages ---- */
/* A message is this 40-byte header followed by dataLength bytes of data. */
typedef struct cms_msg_header {
    UINT32 type;
    CmsEntityId src;
    CmsEntityId dst;
    UINT32 flags; /* CMS_MSG_FLAG_* */
    UINT32 sequenceNumber;
    UINT32 wordData;
    UINT32 dataLength;
    UINT32 reserved[4];
} CmsMsgHeader;

#define CMS_MSG_FLAG_EVENT 0x1u
#define CMS_MSG_FLAG_REQUEST 0x2u /* bit 1: a reply is expected */
#define CMS_MSG_FLAG_RESPONSE 0x4u

/* Message types the upgrade daemon sends or handles. */
#define CMS_MSG_REGISTER_EVENT_INTEREST 0x10000802u
#define CMS_MSG_UNREGISTER_EVENT_INTEREST 0x10000803u
#define CMS_MSG_SET_LOG_LEVEL 0x10000860u
#define CMS_MSG_REBOOT_SYSTEM 0x10000250u /* sent by cmsUtil_sendRequestRebootMsg */
#define CMS_MSG_TIME_STATE_CHANGED 0x10000271u
#define CMS_MSG_TARNEL_CONTROL 0x20000080u
#define CMS_MSG_TARNEL_CHECK_VER 0x20000081u
#define CMS_MSG_TARNEL_UPGRADE_VER 0x20000082u

CmsRet cmsMsg_initWithFlags(CmsEntityId eid, UINT32 flags, void **msgHandle);
void cmsMsg_cleanup(void **msgHandle);
CmsRet cmsMsg_getEventHandle(const void *msgHandle, void *eventHandle); /* eventHandle: int* */
/* 0 and a message that the receiver frees with cmsMem_free, or CMSRET_TIMED_OUT. */
CmsRet cmsMsg_receiveWithTimeout(void *msgHandle, CmsMsgHeader **buf, UINT32 timeoutMs);
CmsRet cmsMsg_send(void *msgHandle, const CmsMsgHeader *buf);
/* Answers `msg` (swaps source and destination, sets the response flag) with `retCode` as wordData.
 */
CmsRet cmsMsg_sendReply(void *msgHandle, const CmsMsgHeader *msg, CmsRet retCode);
/* Sends and waits for the reply; returns the reply's status (its wordData) or a send failure. */
CmsRet cmsMsg_sendAndGetReply(void *msgHandle, const CmsMsgHeader *buf);

/* ---- timers ---- */
typedef void (*CmsEventHandler)(void *context);
CmsRet cmsTmr_init(void **tmrHandle);
void cmsTmr_cleanup(void **tmrHandle);
/* The handler runs once, from cmsTmr_executeExpiredEvents. Several pending events of one
 * handler are allowed. */
CmsRet cmsTmr_set(void *tmrHandle, CmsEventHandler handler, void *ctxData, UINT32 ms,
                  const char *name);
/* Drops every pending event of (handler, ctxData). */
void cmsTmr_cancel(void *tmrHandle, CmsEventHandler handler, void *ctxData);
/* Ms until the earliest pending event; when none is pending a long wait, never 0. */
UINT32 cmsTmr_getTimeToNextEvent(const void *tmrHandle);
/* 0 and the ms remaining of the earliest event of (handler, ctxData); not 0 when none. */
CmsRet cmsTmr_getTimeRemaining(const void *tmrHandle, CmsEventHandler handler, void *ctxData,
                               UINT32 *ms);
UINT32 cmsTmr_getNumberOfEvents(const void *tmrHandle);
void cmsTmr_executeExpiredEvents(void *tmrHandle);

/* ---- time stamps (monotonic clock) ---- */
typedef struct {
    UINT32 sec;
    UINT32 nsec;
} CmsTimestamp;
void cmsTms_get(CmsTimestamp *tms);
/* deltaTms = newTms - oldTms, each part unsigned (wraps when oldTms is later). */
void cmsTms_delta(const CmsTimestamp *newTms, const CmsTimestamp *oldTms, CmsTimestamp *deltaTms);

/* ---- memory ---- */
#define ALLOC_ZEROIZE 0x01u
#define ALLOC_SHARED_MEM 0x02u
void *cmsMem_alloc(UINT32 size, UINT32 allocFlags);
void cmsMem_free(void *buf);
char *cmsMem_strdup(const char *str);
char *cmsMem_strdupFlags(const char *str, UINT32 flags);
#define CMSMEM_FREE_BUF_AND_NULL_PTR(p)                                                            \
    do {                                                                                           \
        cmsMem_free(p);                                                                            \
        (p) = NULL;                                                                                \
    } while (0)

/* ---- configuration data model ---- */
typedef UINT16 MdmObjectId;
#define MDMOID_DEV2_DEVICE_INFO ((MdmObjectId)1002)
#define MDMOID_DEV2_TIME ((MdmObjectId)1045)
#define MDMOID_AUTO_UPGRADE_CFG ((MdmObjectId)3148)

#define MAX_MDM_INSTANCE_DEPTH 6
typedef struct {
    UINT8 currentDepth;
    UINT32 instance[MAX_MDM_INSTANCE_DEPTH];
} InstanceIdStack;
#define EMPTY_INSTANCE_ID_STACK                                                                    \
    {                                                                                              \
        0,                                                                                         \
        {                                                                                          \
            0, 0, 0, 0, 0, 0                                                                       \
        }                                                                                          \
    }
#define INIT_INSTANCE_ID_STACK(s)                                                                  \
    do {                                                                                           \
        (s)->currentDepth = 0;                                                                     \
    } while (0)

/* Flags with which strings inside objects are allocated (cmsMem_strdupFlags). */
typedef struct {
    UINT32 allocFlags;
} MdmLibraryContext;
extern MdmLibraryContext mdmLibCtx;

typedef struct {
    MdmObjectId _oid;
    UINT8 autoEnable;
    UINT8 forceUpEnable;
    UINT8 webAutoEnable;
    UINT8 onlineEnable;
    char *policyUrl;
    UINT32 dlPolicyHour;
    UINT32 dlPolicyDuration;
    UINT32 checkHour;
    UINT32 checkDuration;
    char *logLevel;
    char *caBundle; /* CA bundle file that https firmware servers are verified against */
} AutoUpgradeCfgObject;

typedef struct {
    MdmObjectId _oid;
    char *manufacturer;
    char *modelName;
    char *softwareVersion;
    char *hardwareVersion;
    char *serialNumber;
} Dev2DeviceInfoObject;

typedef struct {
    MdmObjectId _oid;
    UBOOL8 enable;
    char *status; /* "Synchronized", "Unsynchronized", ... */
    char *NTPServer1;
} Dev2TimeObject;

CmsRet cmsMdm_init(CmsEntityId eid, void *msgHandle, SINT32 *shmId);
void cmsMdm_cleanup(void);
CmsRet cmsLck_acquireLockWithTimeoutTraced(const char *callerFuncName, UINT32 timeoutMs);
void cmsLck_releaseLockTraced(const char *callerFuncName);
void cmsLck_dumpInfo(void);
/* A copy of the object, freed with cmsObj_free. */
CmsRet cmsObj_get(MdmObjectId oid, const InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj);
CmsRet cmsObj_set(const void *mdmObj, const InstanceIdStack *iidStack);
void cmsObj_free(void **mdmObj);
CmsRet cmsMgm_saveConfigToFlash(void);

/* ---- images and flash ---- */
typedef enum {
    CMS_IMAGE_FORMAT_INVALID = 0,
    CMS_IMAGE_FORMAT_FLASH = 1,
    CMS_IMAGE_FORMAT_BOARD = 2, /* whole board image, boot loader included */
    CMS_IMAGE_FORMAT_XML_CFG = 3,
} CmsImageFormat;
UBOOL8 cmsImg_isConfigFileLikely(const char *buf);
CmsImageFormat cmsImg_validateImage(const char *imagePtr, UINT32 imageLen, void *msgHandle);
CmsRet cmsImg_writeValidatedImage_noReboot(char *imagePtr, UINT32 imageLen, CmsImageFormat format,
                                           void *msgHandle);

/* ---- URLs and addresses ---- */
typedef enum {
    URL_PROTO_HTTP = 0,
    URL_PROTO_HTTPS = 1,
    URL_PROTO_FTP = 2,
    URL_PROTO_TFTP = 3,
} UrlProto;
/* Splits url into protocol, host, port and path; the texts are new, freed with cmsMem_free.
 * Details of the accepted forms are in the implementation. */
CmsRet cmsUtl_parseUrl(const char *url, UrlProto *proto, char **addr, UINT16 *port, char **path);
UBOOL8 cmsUtl_isValidIpAddress(SINT32 af, const char *address);

/* ---- system ---- */
/* Runs `cmd` with /bin/sh; `label` names the purpose in the log. */
void rut_doSystemAction(const char *label, const char *cmd);
void rut_hg_restart_crond(void);
CmsRet cmsUtil_sendRequestRebootMsg(void *msgHandle);

/* ---- device ---- */
CmsRet devCtl_getRegionCode(UINT16 *regionCode);
CmsRet devCtl_getBaseMacAddress(UINT8 *macAddress); /* 6 bytes */
const char *rg_getUpgradePolicyURL(void);

/* ---- NULL-tolerant string helpers ---- */
void cmsUtl_strcpy(char *dest, const char *src);
/* Copies at most dlen-1 characters and always terminates (dlen counts the terminator). */
char *cmsUtl_strncpy(char *dest, const char *src, SINT32 dlen);
SINT32 cmsUtl_strcmp(const char *s1, const char *s2);
SINT32 cmsUtl_strncmp(const char *s1, const char *s2, SINT32 n);
char *cmsUtl_strstr(const char *s1, const char *s2);
SINT32 cmsUtl_strlen(const char *src);

#ifdef __cplusplus
}
#endif
