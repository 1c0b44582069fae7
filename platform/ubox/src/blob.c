/*
 * blob.c - building and checking blob attributes.
 *
 * A blob_buf holds one top-level container. buf->head is the innermost open
 * container: new attributes are appended at its end, which is always the end
 * of the used part of the buffer. An open nested container is accounted in
 * its parent only when it is closed.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libubox/blob.h"

/* minlen is the shortage, not the new total. It is rounded up to a larger multiple of 256: 10 adds
   256 bytes, 256 adds 512. If realloc fails, the old buffer and its length remain valid; on
   success, pointers into the old buffer may be stale. */
static bool blob_default_grow(struct blob_buf *buf, int minlen)
{
    int delta = ((minlen / 256) + 1) * 256;
    char *mem = realloc(buf->buf, (size_t)buf->buflen + (size_t)delta);

    if (!mem)
        return false;
    memset(mem + buf->buflen, 0, (size_t)delta);
    buf->buf = mem;
    buf->buflen += delta;
    return true;
}

/* Offsets survive a realloc that moves the buffer, so positions are kept in this form across a
   possible growth. */
static size_t attr_offset(struct blob_buf *buf, struct blob_attr *attr)
{
    return (size_t)((char *)attr - (char *)buf->buf);
}

static struct blob_attr *offset_attr(struct blob_buf *buf, size_t offset)
{
    return (struct blob_attr *)((char *)buf->buf + offset);
}

/* Builds the header in host order and stores it big-endian. Bits outside the masks are dropped, so
   callers check the length first. blobmsg.c adds the extended flag afterwards. */
static void blob_init(struct blob_attr *attr, int id, unsigned int len)
{
    uint32_t id_len = ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;

    id_len |= len & BLOB_ATTR_LEN_MASK;
    attr->id_len = cpu_to_be32(id_len);
}

/* Clears the bytes between the raw and the aligned length. blob_attr_equal() compares them too, so
   leftovers would make equal attributes differ. */
void blob_fill_pad(struct blob_attr *attr)
{
    size_t len = blob_raw_len(attr);
    size_t pad = blob_pad_len(attr) - len;

    if (pad)
        memset((char *)attr + len, 0, pad);
}

/* Replaces the length bits alone; the id and the extended flag survive. */
void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
    uint32_t id_len = be32_to_cpu(attr->id_len);

    id_len &= ~(uint32_t)BLOB_ATTR_LEN_MASK;
    id_len |= len & BLOB_ATTR_LEN_MASK;
    attr->id_len = cpu_to_be32(id_len);
}

/* Makes room for @extra bytes past the end of the used part; keeps buf->head valid. */
static bool blob_reserve(struct blob_buf *buf, size_t used, size_t extra)
{
    size_t head_off;
    size_t need = used + extra;

    /* A length beyond the mask could not be expressed in the top-level header. */
    if (need > BLOB_ATTR_LEN_MASK)
        return false;
    if (need <= (size_t)buf->buflen)
        return true;
    /* Taken before growing, because the grow callback may move the buffer and leave buf->head
       dangling. */
    head_off = buf->head ? attr_offset(buf, buf->head) : 0;
    if (!buf->grow || !buf->grow(buf, (int)(need - (size_t)buf->buflen)))
        return false;
    if (buf->head)
        buf->head = offset_attr(buf, head_off);
    /* A callback that reports success may still have added too little, so the size is tested
       again. */
    return need <= (size_t)buf->buflen;
}

/* Relies on the open container being the last thing in the buffer. The result is an offset and
   remains usable after growth. */
static size_t blob_used(struct blob_buf *buf)
{
    return attr_offset(buf, buf->head) + blob_pad_len(buf->head);
}

/* Appends an attribute with room for @payload bytes, zeroed, to the open container. */
static struct blob_attr *blob_append(struct blob_buf *buf, int id, size_t payload)
{
    size_t used = blob_used(buf);
    size_t raw = sizeof(struct blob_attr) + payload;
    /* With a 4-byte header and 4-byte alignment, a payload of 5 gives raw 9 and padded 12. The
       header records 9, while the next attribute starts 12 bytes on. */
    size_t padded = (raw + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
    struct blob_attr *attr;

    if (!blob_reserve(buf, used, padded))
        return NULL;
    if (blob_pad_len(buf->head) + padded > BLOB_ATTR_LEN_MASK)
        return NULL;
    attr = offset_attr(buf, used);
    /* blob_buf_init() reuses the buffer without clearing it, so old bytes may lie here and would
       otherwise show up in the payload or padding. */
    memset(attr, 0, padded);
    blob_init(attr, id, (unsigned int)raw);
    return attr;
}

/* The returned pointer is good until the buffer next grows. A negative payload is refused because
   the cast to size_t would turn it into a huge size. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
    struct blob_attr *attr;

    if (payload < 0)
        return NULL;
    attr = blob_append(buf, id, (size_t)payload);
    if (!attr)
        return NULL;
    /* blob_append() leaves the container's length alone; this step makes the attribute part of it.
       blob_nest_start() skips it and leaves the counting to blob_nest_end(). */
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
    return attr;
}

/* Starts a new message and keeps memory from an earlier one. The struct must be zeroed before its
   first use, since grow, buf and buflen are read here. */
int blob_buf_init(struct blob_buf *buf, int id)
{
    if (!buf->grow)
        buf->grow = blob_default_grow;
    /* Cleared so that blob_reserve() does not work out an offset from an old head. */
    buf->head = NULL;
    if (!blob_reserve(buf, 0, sizeof(struct blob_attr)))
        return -ENOMEM;
    buf->head = (struct blob_attr *)buf->buf;
    blob_init(buf->head, id, sizeof(struct blob_attr));
    return 0;
}

/* grow is kept, so the struct can go straight back to blob_buf_init(). */
void blob_buf_free(struct blob_buf *buf)
{
    free(buf->buf);
    buf->buf = NULL;
    buf->head = NULL;
    buf->buflen = 0;
}

/* Appends @len bytes that already hold encoded attributes (one or a run of them). */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
    struct blob_attr *attr;

    if (len < sizeof(struct blob_attr) || !ptr)
        return NULL;
    /* The header made here is a placeholder: subtracting its size makes the room exactly len, and
       the copy then overwrites it. */
    attr = blob_append(buf, 0, len - sizeof(struct blob_attr));
    if (!attr)
        return NULL;
    memcpy(attr, ptr, len);
    /* Counts len rounded up to 4, not the length in the first copied header, since a run holds
       further attributes behind the first one. */
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + ((len + 3) & ~3u)));
    return attr;
}

/* With a NULL ptr the payload stays zeroed. ptr must not point into buf itself, as growing may
   move that memory before the copy. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
    struct blob_attr *attr = blob_new(buf, id, (int)len);

    if (!attr)
        return NULL;
    if (ptr && len)
        memcpy(blob_data(attr), ptr, len);
    return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
    size_t parent = attr_offset(buf, buf->head);
    struct blob_attr *attr = blob_append(buf, id, 0);

    if (!attr)
        return NULL;
    buf->head = attr;
    /* The cookie is the parent's offset, which stays right if the buffer moves. Adding BLOB_COOKIE
       keeps a parent at offset 0 from looking like the NULL of a failure. */
    return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

/* Takes buf->head as the container to close, so nested containers must be closed in the reverse
   order of opening. A NULL cookie, as from a failed start, changes nothing. */
void blob_nest_end(struct blob_buf *buf, void *cookie)
{
    struct blob_attr *nested = buf->head;
    struct blob_attr *parent;

    if (!cookie)
        return;
    parent = offset_attr(buf, (size_t)((uintptr_t)cookie - BLOB_COOKIE));
    blob_set_raw_len(parent, (unsigned int)(blob_pad_len(parent) + blob_pad_len(nested)));
    buf->head = parent;
}

static const unsigned int blob_type_minlen[BLOB_ATTR_LAST] = {
    [BLOB_ATTR_STRING] = 1,
    [BLOB_ATTR_INT8] = sizeof(uint8_t),
    [BLOB_ATTR_INT16] = sizeof(uint16_t),
    [BLOB_ATTR_INT32] = sizeof(uint32_t),
    [BLOB_ATTR_INT64] = sizeof(uint64_t),
    [BLOB_ATTR_DOUBLE] = sizeof(double),
};

/* Numbers must have exactly their type's size. Strings need a NUL as the last byte, which keeps
   strlen() inside the payload. Other types in range pass with whatever length they have. */
bool blob_check_type(const void *ptr, unsigned int len, int type)
{
    const char *data = ptr;

    if (type >= BLOB_ATTR_LAST || type < 0)
        return false;
    if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_DOUBLE)
        return len == blob_type_minlen[type];
    if (type == BLOB_ATTR_STRING)
        return len >= 1 && data[len - 1] == 0;
    return true;
}

/* The type test precedes the callback, so validate() sees a payload whose size already fits the
   declared type. A minlen or maxlen of 0 means no limit. */
static bool blob_check_attr(const struct blob_attr *attr, const struct blob_attr_info *info)
{
    unsigned int len = (unsigned int)blob_len(attr);

    if (info->type != BLOB_ATTR_UNSPEC && !blob_check_type(blob_data(attr), len, (int)info->type))
        return false;
    if (info->minlen && len < info->minlen)
        return false;
    if (info->maxlen && len > info->maxlen)
        return false;
    if (info->validate && !info->validate(info, (struct blob_attr *)attr))
        return false;
    return true;
}

static int blob_parse_run(struct blob_attr *pos, size_t rem, struct blob_attr **data,
                          const struct blob_attr_info *info, int max)
{
    int found = 0;

    memset(data, 0, sizeof(struct blob_attr *) * (size_t)max);
    __blob_for_each_attr(pos, pos, rem)
    {
        unsigned int id = blob_id(pos);

        /* Ids without a slot are skipped, and the first accepted attribute of an id wins. One that
           fails its check leaves the slot free, so a later one with the same id can still fill it. */
        if (id >= (unsigned int)max || data[id])
            continue;
        if (info && !blob_check_attr(pos, &info[id]))
            continue;
        data[id] = pos;
        found++;
    }
    return found;
}

/* Takes the attribute's own length at face value. With a NULL attr it returns 0 and leaves data as
   it was, whereas blob_parse_untrusted() clears data first. */
int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info,
               int max)
{
    if (!attr || max <= 0)
        return 0;
    return blob_parse_run((struct blob_attr *)blob_data(attr), blob_len(attr), data, info, max);
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max)
{
    size_t len;

    if (max <= 0)
        return 0;
    memset(data, 0, sizeof(struct blob_attr *) * (size_t)max);
    if (!attr || attr_len < sizeof(struct blob_attr))
        return 0;
    len = blob_raw_len(attr);
    /* The stated length must cover its own header, or the subtraction below would wrap, and must
       not exceed the bytes the caller really has. */
    if (len < sizeof(struct blob_attr) || len > attr_len)
        return 0;
    return blob_parse_run((struct blob_attr *)blob_data(attr), len - sizeof(struct blob_attr), data,
                          info, max);
}

bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
    if (!a1 && !a2)
        return true;
    if (!a1 || !a2)
        return false;
    /* Equal padded lengths keep memcmp() within both attributes. The comparison covers header,
       payload and padding. */
    if (blob_pad_len(a1) != blob_pad_len(a2))
        return false;
    return !memcmp(a1, a2, blob_pad_len(a1));
}

/* Copies the padded size, so the source's padding must be readable as well. The caller frees the
   result. */
struct blob_attr *blob_memdup(const struct blob_attr *attr)
{
    size_t size = blob_pad_len(attr);
    struct blob_attr *ret = malloc(size);

    if (!ret)
        return NULL;
    memcpy(ret, attr, size);
    return ret;
}
