/*
 * blobmsg.c - named attributes: building, checking and parsing.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libubox/blobmsg.h"

/*
 * Containers are checked by recursion; the cap keeps a hostile message
 * (a megabyte of tables inside tables) from exhausting the stack.
 */
#define BLOBMSG_MAX_DEPTH 128

/* Maps message types to blob types so that blob_check_type() can judge the value. UNSPEC maps to
   BINARY, which passes with any length. Arrays and tables have no entry because check_attr()
   descends into them before the lookup. */
static const int blobmsg_blob_type[__BLOBMSG_TYPE_LAST] = {
    [BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_BINARY, [BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
    [BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,   [BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
    [BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,   [BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
    [BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

/* Declared early because check_attr() and check_items() call each other, one level deeper for each
   nested container. */
static int check_items(const struct blob_attr *attr, int type, int depth);

/* The attribute fits in @len and, if extended, carries a well-formed name header. */
static bool check_header(const struct blob_attr *attr, bool name, size_t len)
{
    const struct blobmsg_hdr *hdr;
    uint16_t namelen;

    /* len is tested first, as the length field can be read only if a whole header is present. */
    if (len < sizeof(struct blob_attr) || blob_raw_len(attr) < sizeof(struct blob_attr) ||
        blob_raw_len(attr) > len)
        return false;
    /* An attribute without the extended flag has no name header, so it passes just when no name is
       demanded. */
    if (!blob_is_extended(attr))
        return !name;
    if (blob_len(attr) < sizeof(struct blobmsg_hdr))
        return false;

    hdr = (const struct blobmsg_hdr *)blob_data(attr);
    namelen = blobmsg_namelen(hdr);
    if (name && !namelen)
        return false;
    /* Must come before the read below: it shows that the name and its terminator lie inside the
       attribute. */
    if ((size_t)blobmsg_hdrlen(namelen) > blob_len(attr))
        return false;
    return hdr->name[namelen] == 0;
}

static bool check_attr(const struct blob_attr *attr, bool name, size_t len, int depth)
{
    int id;

    if (!check_header(attr, name, len))
        return false;
    /* Without a name header there is no message value to judge, so the header check is the whole
       test. */
    if (!blob_is_extended(attr))
        return true;

    id = blobmsg_type(attr);
    /* Rejects unknown types before id is used as an index into blobmsg_blob_type. */
    if (id > BLOBMSG_TYPE_LAST)
        return false;
    if (id == BLOBMSG_TYPE_ARRAY || id == BLOBMSG_TYPE_TABLE) {
        /* A container at depth 127 is still entered and one at depth 128 is refused, so a check
           starting at 0 accepts 128 nested levels. */
        if (depth >= BLOBMSG_MAX_DEPTH)
            return false;
        return check_items(attr, BLOBMSG_TYPE_UNSPEC, depth + 1) >= 0;
    }
    return blob_check_type(blobmsg_data(attr), (unsigned int)blobmsg_data_len(attr),
                           blobmsg_blob_type[id]);
}

/* Counts the elements of an ARRAY or TABLE whose header is already checked. */
static int check_items(const struct blob_attr *attr, int type, int depth)
{
    struct blob_attr *cur;
    size_t rem;
    /* Table elements must have a non-empty name; for array elements it is optional. */
    bool name = blobmsg_type(attr) == BLOBMSG_TYPE_TABLE;
    int size = 0;

    blobmsg_for_each_attr(cur, attr, rem)
    {
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
            return -1;
        /* rem is what is left of the parent, so a child whose length reaches past its container is
           refused. */
        if (!blob_is_extended(cur) || !check_attr(cur, name, rem, depth))
            return -1;
        size++;
    }
    /* bytes left over that hold no attribute mean a garbled length */
    if (rem)
        return -1;
    return size;
}

/* len is the number of bytes really available at attr; the attribute's stated length must fit in
   it. */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
    return check_attr(attr, name, len, 0);
}

/* Uses the attribute's own length as the limit, so it cannot notice a truncated buffer. Use
   blobmsg_check_attr_len() when the available size is known separately. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
    return check_attr(attr, name, blob_raw_len(attr), 0);
}

/* Returns the number of elements, or -1 when the container or an element is malformed or of
   another type. BLOBMSG_TYPE_UNSPEC accepts mixed types. The elements start at depth 0, so the
   outer container does not count towards the nesting limit. */
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len)
{
    if (type > BLOBMSG_TYPE_LAST || type < 0)
        return -1;
    if (!check_header(attr, false, len) || !blob_is_extended(attr))
        return -1;
    if (blobmsg_type(attr) != BLOBMSG_TYPE_ARRAY && blobmsg_type(attr) != BLOBMSG_TYPE_TABLE)
        return -1;
    return check_items(attr, type, 0);
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
    return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

/* An empty container counts 0 elements and is valid, hence the comparison with >= 0. */
bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
    return blobmsg_check_array_len(attr, type, len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
    return blobmsg_check_array(attr, type) >= 0;
}

/* BLOBMSG_CAST_INT64 accepts the four integer widths, so the reader of such a field must look at
   the attribute's actual type before fetching the value. */
static bool policy_type_matches(const struct blobmsg_policy *p, const struct blob_attr *attr)
{
    int type = blobmsg_type(attr);

    if (p->type == BLOBMSG_TYPE_UNSPEC)
        return true;
    if (p->type == BLOBMSG_CAST_INT64)
        return type == BLOBMSG_TYPE_INT64 || type == BLOBMSG_TYPE_INT32 ||
               type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT8;
    return type == (int)p->type;
}

/* Matches by position. An element of the wrong type leaves its slot NULL but still uses up the
   position: with a policy of string, int32 and the elements "a", "b", tb[0] is "a" and tb[1] is
   NULL. A malformed element of the right type ends the parse with -1, and slots filled before it
   stay set. The entries in tb point into data and are not copies. */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                        void *data, unsigned int len)
{
    struct blob_attr *attr;
    size_t rem = len;
    int i = 0;

    memset(tb, 0, (size_t)policy_len * sizeof(*tb));
    if (!data || !len)
        return -EINVAL;

    __blob_for_each_attr(attr, data, rem)
    {
        if (i >= policy_len)
            break;
        if (policy_type_matches(&policy[i], attr)) {
            if (!blobmsg_check_attr_len(attr, false, rem))
                return -1;
            tb[i] = attr;
        }
        i++;
    }
    return 0;
}

/* Matches by name, in whatever order the attributes come. Unknown names and wrong types are
   skipped and leave the slot NULL, so a return of 0 does not mean that the fields are present;
   callers must test tb. The entries point into data. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len)
{
    struct blob_attr *attr;
    size_t rem = len;
    int i;

    memset(tb, 0, (size_t)policy_len * sizeof(*tb));
    if (!data || !len)
        return -EINVAL;

    __blob_for_each_attr(attr, data, rem)
    {
        const struct blobmsg_hdr *hdr;
        size_t namelen;

        /* The name header can be read only if the attribute is extended and large enough to hold
           one. */
        if (!blob_is_extended(attr) || blob_len(attr) < sizeof(struct blobmsg_hdr))
            continue;
        hdr = (const struct blobmsg_hdr *)blob_data(attr);
        namelen = blobmsg_namelen(hdr);
        for (i = 0; i < policy_len; i++) {
            const char *pname = policy[i].name;

            /* A filled slot is passed over, so the first match wins when a name is repeated. */
            if (!pname || tb[i] || !policy_type_matches(&policy[i], attr))
                continue;
            /* Comparing lengths first keeps a prefix from matching: "id" does not match "ids". */
            if (strlen(pname) != namelen || memcmp(pname, hdr->name, namelen) != 0)
                continue;
            /* The full check, nested containers included, is run just for attributes the policy
               picks; the contents of skipped ones are not examined. */
            if (!blobmsg_check_attr_len(attr, true, rem))
                return -1;
            tb[i] = attr;
        }
    }
    return 0;
}

/* Appends an attribute with a name header and room for @payload_len bytes of value. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
                                     unsigned int payload_len, void **data)
{
    struct blob_attr *attr;
    struct blobmsg_hdr *hdr;
    size_t namelen = strlen(name);
    int hdrlen;

    /* The name length is stored in 16 bits; a longer name would be cut to a wrong length. */
    if (namelen > UINT16_MAX)
        return NULL;
    hdrlen = blobmsg_hdrlen((unsigned int)namelen);
    /* Bounded before the addition below, which is done in int and could otherwise overflow or turn
       negative. */
    if (payload_len > BLOB_ATTR_LEN_MASK)
        return NULL;
    attr = blob_new(buf, type, hdrlen + (int)payload_len);
    if (!attr)
        return NULL;

    /* id_len is already big-endian, so the flag is converted before it is merged in. */
    attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
    hdr = (struct blobmsg_hdr *)blob_data(attr);
    {
        uint16_t be = cpu_to_be16((uint16_t)namelen);
        memcpy(&hdr->namelen, &be, sizeof(be));
    }
    memcpy(hdr->name, name, namelen);
    hdr->name[namelen] = 0;
    *data = (char *)hdr + hdrlen;
    return attr;
}

/* A NULL name is stored as an empty one. With NULL data the value still takes len bytes, which
   stay zero. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len)
{
    struct blob_attr *attr;
    void *data_dest;

    attr = blobmsg_new(buf, type, name ? name : "", len, &data_dest);
    if (!attr)
        return -1;
    if (len > 0 && data)
        memcpy(data_dest, data, len);
    return 0;
}

/* The cookie goes to blob_nest_end() once the contents are added. On failure the result is NULL
   and the previous container is open again. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
    int type = array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE;
    size_t namelen;
    void *cookie;
    struct blobmsg_hdr *hdr;
    uint16_t be;
    int hdrlen;

    if (!name)
        name = "";
    namelen = strlen(name);
    /* Tested before the container is opened, so this failure has nothing to undo. */
    if (namelen > UINT16_MAX)
        return NULL;
    cookie = blob_nest_start(buf, type);
    if (!cookie)
        return NULL;

    /* reserve the name header inside the container just opened, then write it */
    hdrlen = blobmsg_hdrlen((unsigned int)namelen);
    /* A temporary attribute claims the space: with hdrlen 8 it has a 4-byte header and a 4-byte
       payload, 8 bytes together. Its header is overwritten by the name header below. */
    if (!blob_new(buf, 0, hdrlen - (int)sizeof(struct blob_attr))) {
        /* drop the half-made container: the parent never counted it */
        buf->head = (struct blob_attr *)((char *)buf->buf + ((uintptr_t)cookie - BLOB_COOKIE));
        return NULL;
    }
    /* Goes through buf->head because blob_new() may have moved the buffer. */
    buf->head->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
    blob_set_raw_len(buf->head, sizeof(struct blob_attr) + (unsigned int)hdrlen);
    hdr = (struct blobmsg_hdr *)blob_data(buf->head);
    /* Wipes the temporary attribute's header; the zeros also supply the name's terminator and
       padding. */
    memset(hdr, 0, (size_t)hdrlen);
    be = cpu_to_be16((uint16_t)namelen);
    memcpy(&hdr->namelen, &be, sizeof(be));
    memcpy(hdr->name, name, namelen);
    return cookie;
}

/* maxlen excludes the terminating NUL. The caller writes the text to the returned address and then
   calls blobmsg_add_string_buffer(). Nothing else may be added in between, because it would be
   placed over the pending string. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
    struct blob_attr *attr;
    void *data_dest;

    attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name ? name : "", maxlen + 1, &data_dest);
    if (!attr)
        return NULL;

    /* give back the room until blobmsg_add_string_buffer() settles the length */
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) - blob_pad_len(attr)));
    /* The attribute shrinks after the container, since the container had to give back the padded
       size that blob_new() added. What remains is the header and the name, with no value. */
    blob_set_raw_len(attr, (unsigned int)(blob_raw_len(attr) - maxlen - 1));
    return data_dest;
}

/* The pending string lies just past the counted part of the open container. This holds only
   between blobmsg_alloc_string_buffer() and blobmsg_add_string_buffer(). */
static struct blob_attr *pending_string(struct blob_buf *buf)
{
    return (struct blob_attr *)((char *)buf->head + blob_pad_len(buf->head));
}

/* maxlen is the new total, not an increment, as the pending attribute's length covers no text yet.
   The returned address replaces the old one, which may be stale. After NULL the pending string can
   still be completed at its former size. */
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
    struct blob_attr *attr = pending_string(buf);
    size_t offset = (size_t)((char *)attr - (char *)buf->buf);
    /* Room for the headers, the text and its NUL, plus the padding that
       blobmsg_add_string_buffer() will write. */
    size_t needed = offset + blob_raw_len(attr) + maxlen + 1 + (BLOB_ATTR_ALIGN - 1);

    if (needed > BLOB_ATTR_LEN_MASK)
        return NULL;
    if (needed > (size_t)buf->buflen) {
        size_t head = (size_t)((char *)buf->head - (char *)buf->buf);

        if (!buf->grow(buf, (int)(needed - (size_t)buf->buflen)))
            return NULL;
        /* Both positions were held as offsets, since growing may have moved the buffer. */
        buf->head = (struct blob_attr *)((char *)buf->buf + head);
        attr = (struct blob_attr *)((char *)buf->buf + offset);
    }
    return blobmsg_data(attr);
}

/* Takes the length from the text itself, so it must be NUL-terminated: "abc" adds 4 bytes. The
   attribute gets its final length first, because the padding and the container's new length are
   computed from it. */
void blobmsg_add_string_buffer(struct blob_buf *buf)
{
    struct blob_attr *attr = pending_string(buf);
    size_t len = strlen((char *)blobmsg_data(attr)) + 1;

    blob_set_raw_len(attr, (unsigned int)(blob_raw_len(attr) + len));
    blob_fill_pad(attr);
    blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
}

/* Formats twice, once to measure and once into the message. Returns the text length without the
   NUL, or -1; on failure the container's length is as before. */
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
    va_list arg2;
    char cbuf;
    char *sbuf;
    int len;
    int ret;

    /* The measuring pass uses up its argument list, so it works on a copy and leaves arg for the
       second pass. */
    va_copy(arg2, arg);
    /* vsnprintf() returns the full length even when the output is cut: "port 80" gives 7 although
       cbuf holds just one byte. */
    len = vsnprintf(&cbuf, sizeof(cbuf), format, arg2);
    va_end(arg2);
    if (len < 0)
        return -1;

    sbuf = blobmsg_alloc_string_buffer(buf, name, (unsigned int)len);
    if (!sbuf)
        return -1;
    /* len + 1 matches the room reserved above, so the text and its NUL fit exactly. */
    ret = vsnprintf(sbuf, (size_t)len + 1, format, arg);
    if (ret < 0)
        return -1;
    blobmsg_add_string_buffer(buf);
    return ret;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
    va_list ap;
    int ret;

    va_start(ap, format);
    ret = blobmsg_vprintf(buf, name, format, ap);
    va_end(ap);
    return ret;
}
