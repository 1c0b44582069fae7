/*
 * blobmsg_json.c - JSON text (through json-c) to blobmsg, and blobmsg to
 * JSON text in compact or tab-indented form.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "libubox/blobmsg.h"
#include "libubox/blobmsg_json.h"

/* Converts between json-c trees and blobmsg buffers. Going in, a parsed tree is walked
   recursively: the JSON type of a value picks its blobmsg type, and objects and arrays open a nest
   whose contents go through the same element function. Going out, the public formatters set up a
   json_out on the stack, the out_ functions append to its growing buffer while walking the
   attributes, and out_finish() hands over the text. Adding stops at the first failure with false,
   while formatting remembers a failed allocation and yields NULL at the end. */
static bool add_array(struct blob_buf *b, struct json_object *arr)
{
    size_t n = json_object_array_length(arr);
    size_t i;

    for (i = 0; i < n; i++) {
        if (!blobmsg_add_json_element(b, NULL, json_object_array_get_idx(arr, i)))
            return false;
    }
    return true;
}

static bool add_int(struct blob_buf *b, const char *name, struct json_object *obj)
{
    int64_t v = json_object_get_int64(obj);

    /* -1 fits and is stored as 0xffffffff, which out_value() casts back to print -1; 3000000000 is
       above INT32_MAX and takes the 64-bit field. */
    if (v >= INT32_MIN && v <= INT32_MAX)
        return blobmsg_add_u32(b, name, (uint32_t)(int32_t)v) == 0;
    return blobmsg_add_u64(b, name, (uint64_t)v) == 0;
}

static bool add_nested(struct blob_buf *b, const char *name, struct json_object *obj, bool array)
{
    void *c = blobmsg_open_nested(b, name, array);
    bool ok;

    if (!c)
        return false;
    ok = array ? add_array(b, obj) : blobmsg_add_object(b, obj);
    /* Closed on failure too, so whatever is added next does not land inside this nest. Children
       added before the failure stay in the buffer. */
    blob_nest_end(b, c);
    return ok;
}

bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj)
{
    /* json-c represents JSON null as a NULL pointer and reports json_type_null for it, so obj may
       be NULL here. */
    switch (json_object_get_type(obj)) {
    case json_type_object:
        return add_nested(b, name, obj, false);
    case json_type_array:
        return add_nested(b, name, obj, true);
    case json_type_string:
        return blobmsg_add_string(b, name, json_object_get_string(obj)) == 0;
    case json_type_boolean:
        return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
    case json_type_int:
        return add_int(b, name, obj);
    case json_type_double:
        return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
    case json_type_null:
        return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0) == 0;
    }
    return false;
}

/* Adds the members straight into the current level without opening a nest, which lets
   add_top_object() fill the root of the buffer with it. An empty object adds nothing and succeeds. */
bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj)
{
    json_object_object_foreach(obj, key, val)
    {
        if (!blobmsg_add_json_element(b, key, val))
            return false;
    }
    return true;
}

/* Takes over the caller's reference to obj and drops it whether or not the add worked. The top
   level must be an object; arrays and plain values give false. */
static bool add_top_object(struct blob_buf *b, struct json_object *obj)
{
    bool ok = false;

    if (!obj)
        return false;
    if (json_object_is_type(obj, json_type_object))
        ok = blobmsg_add_object(b, obj);
    json_object_put(obj);
    return ok;
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
    if (!str)
        return false;
    return add_top_object(b, json_tokener_parse(str));
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
    if (!file)
        return false;
    return add_top_object(b, json_object_from_file(file));
}

/* Text being formatted; once an allocation fails everything else is dropped. */
struct json_out {
    char *buf;
    size_t len;
    size_t size;
    bool failed;
    bool pretty;
    blobmsg_json_format_t cb;
    void *priv;
};

static void out_putn(struct json_out *o, const char *s, size_t n)
{
    if (o->failed)
        return;
    /* The extra 1 is for the NUL. With len 250 and n 10, 261 bytes are needed, so a 256-byte
       buffer doubles to 512. */
    if (o->len + n + 1 > o->size) {
        size_t size = o->size ? o->size : 256;
        char *mem;

        while (o->len + n + 1 > size)
            size *= 2;
        /* Kept apart from o->buf, since a failed realloc() leaves the old block allocated and
           out_finish() still has to free it. */
        mem = realloc(o->buf, size);
        if (!mem) {
            o->failed = true;
            return;
        }
        o->buf = mem;
        o->size = size;
    }
    memcpy(o->buf + o->len, s, n);
    o->len += n;
    o->buf[o->len] = 0;
}

static void out_puts(struct json_out *o, const char *s)
{
    out_putn(o, s, strlen(s));
}

static void out_printf(struct json_out *o, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void out_printf(struct json_out *o, const char *fmt, ...)
{
    char tmp[64];
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    /* vsnprintf() returns the full length even when it cut the text, so 63 characters fit with
       their NUL and 64 do not. */
    if ((size_t)n < sizeof(tmp)) {
        out_putn(o, tmp, (size_t)n);
        return;
    }

    /* only a huge double gets here */
    {
        char *big = malloc((size_t)n + 1);

        if (!big) {
            o->failed = true;
            return;
        }
        va_start(ap, fmt);
        vsnprintf(big, (size_t)n + 1, fmt, ap);
        va_end(ap);
        out_putn(o, big, (size_t)n);
        free(big);
    }
}

static void out_newline(struct json_out *o, int level)
{
    int i;

    if (!o->pretty)
        return;
    out_putn(o, "\n", 1);
    for (i = 0; i < level; i++)
        out_putn(o, "\t", 1);
}

static void out_string(struct json_out *o, const char *str)
{
    /* Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 where plain char is
       signed. */
    const unsigned char *p = (const unsigned char *)str;
    /* Start of the stretch not yet written. Plain bytes are copied in one go: for a, tab, b the
       tab causes a and then its escape to be written, and b goes out after the loop. */
    const unsigned char *run = p;

    out_putn(o, "\"", 1);
    for (; *p; p++) {
        const char *esc = NULL;
        char hex[8];

        switch (*p) {
        case '"':
            esc = "\\\"";
            break;
        case '\\':
            esc = "\\\\";
            break;
        case '\b':
            esc = "\\b";
            break;
        case '\n':
            esc = "\\n";
            break;
        case '\t':
            esc = "\\t";
            break;
        case '\r':
            esc = "\\r";
            break;
        default:
            if (*p < 0x20) {
                snprintf(hex, sizeof(hex), "\\u%04x", *p);
                esc = hex;
            }
            break;
        }
        if (!esc)
            continue;
        out_putn(o, (const char *)run, (size_t)(p - run));
        out_puts(o, esc);
        run = p + 1;
    }
    out_putn(o, (const char *)run, (size_t)(p - run));
    out_putn(o, "\"", 1);
}

static void out_element(struct json_out *o, struct blob_attr *attr, bool with_name, int level);

/* The children of @attr, with names unless it is an array. */
static void out_list(struct json_out *o, struct blob_attr *attr, bool array, int level)
{
    struct blob_attr *cur;
    size_t rem;
    bool first = true;

    out_putn(o, array ? "[" : "{", 1);
    out_newline(o, level + 1);
    blobmsg_for_each_attr(cur, attr, rem)
    {
        /* Malformed children are left out. The comma depends on first and not on a position, so a
           skipped child leaves no stray one. */
        if (!blob_is_extended(cur) || !blobmsg_check_attr(cur, false))
            continue;
        if (!first) {
            out_putn(o, ",", 1);
            out_newline(o, level + 1);
        }
        out_element(o, cur, !array, level + 1);
        first = false;
    }
    out_newline(o, level);
    out_putn(o, array ? "]" : "}", 1);
}

static void out_value(struct json_out *o, struct blob_attr *attr, int level)
{
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
        out_puts(o, "null");
        break;
    case BLOBMSG_TYPE_INT8:
        out_puts(o, blobmsg_get_u8(attr) ? "true" : "false");
        break;
    case BLOBMSG_TYPE_INT16:
        out_printf(o, "%d", (int)(int16_t)blobmsg_get_u16(attr));
        break;
    case BLOBMSG_TYPE_INT32:
        out_printf(o, "%" PRId32, (int32_t)blobmsg_get_u32(attr));
        break;
    case BLOBMSG_TYPE_INT64:
        out_printf(o, "%" PRId64, (int64_t)blobmsg_get_u64(attr));
        break;
    case BLOBMSG_TYPE_DOUBLE:
        out_printf(o, "%lf", blobmsg_get_double(attr));
        break;
    case BLOBMSG_TYPE_STRING:
        out_string(o, blobmsg_get_string(attr));
        break;
    case BLOBMSG_TYPE_ARRAY:
        out_list(o, attr, true, level);
        break;
    case BLOBMSG_TYPE_TABLE:
        out_list(o, attr, false, level);
        break;
    }
}

static void out_element(struct json_out *o, struct blob_attr *attr, bool with_name, int level)
{
    const char *text;

    if (with_name && blobmsg_name(attr)[0]) {
        out_string(o, blobmsg_name(attr));
        out_puts(o, o->pretty ? ": " : ":");
    }
    /* The callback sees containers too, except the outer one that list mode prints through
       out_list(). Text it returns goes in as is, without quoting or escaping, and stands for the
       whole value, children included; NULL selects the default format. The text is not freed here. */
    if (o->cb) {
        text = o->cb(o->priv, attr);
        if (text) {
            out_puts(o, text);
            return;
        }
    }
    out_value(o, attr, level);
}

static char *out_finish(struct json_out *o)
{
    /* Nothing was written, so allocate an empty string; a NULL result is then left for failures. */
    if (!o->failed && !o->buf)
        out_putn(o, "", 0);
    if (o->failed) {
        free(o->buf);
        return NULL;
    }
    return o->buf;
}

static void out_start(struct json_out *o, blobmsg_json_format_t cb, void *priv, int indent)
{
    memset(o, 0, sizeof(*o));
    o->pretty = indent >= 0;
    o->cb = cb;
    o->priv = priv;
}

static bool valid_element(struct blob_attr *attr)
{
    return attr && blob_is_extended(attr) && blobmsg_check_attr(attr, false);
}

/* The caller frees the result. With list, the children of attr are printed in brackets without
   attr's own name; otherwise attr is one element with its name, and an invalid one gives an empty
   string. A negative indent means compact output, any other value is the starting depth in tabs. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent)
{
    struct json_out o;
    int level = indent < 0 ? 0 : indent;

    if (!attr)
        return NULL;
    out_start(&o, cb, priv, indent);
    if (list) {
        bool extended = blob_is_extended(attr);
        bool array = extended && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;

        /* A non-extended attr, such as the head of a blob_buf, has no blobmsg header to check and
           is printed as a table. */
        if (!extended || blobmsg_check_attr(attr, false))
            out_list(&o, attr, array, level);
        else
            out_puts(&o, "{}");
    } else if (valid_element(attr)) {
        out_element(&o, attr, true, level);
    }
    return out_finish(&o);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent)
{
    struct json_out o;

    if (!attr)
        return NULL;
    out_start(&o, cb, priv, indent);
    if (valid_element(attr))
        out_element(&o, attr, false, indent < 0 ? 0 : indent);
    return out_finish(&o);
}
