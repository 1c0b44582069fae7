// Checks on bus messages shared by the library and the broker: every length and every
// terminator is verified before a field is read, so a hostile peer cannot make us read
// past a buffer.
#include "ubus_internal.h"

#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>

namespace
{

// Deeper nesting than this is refused: the formatters and checks recurse once per level.
constexpr int kMaxDepth = 64;

// Walks chains of attributes inside a buffer and checks each length before the bytes it covers are
// read. The walkers share one scheme: fetch the attribute at an offset, check it, then step to the
// next padded offset until the end is reached. Protocol attributes are checked by id while the
// table of pointers is filled; blobmsg values are checked by type, recursing into arrays and
// tables. Size limits for a whole body and the default socket path are worked out here too.
size_t pad4(size_t n)
{
    return (n + 3) & ~size_t(3);
}

// Needs off to be at most len, or the subtraction wraps. Comparing raw with the bytes left, and
// not off + raw with len, avoids an overflow.
const struct blob_attr *attr_at(const uint8_t *p, size_t off, size_t len)
{
    if (len - off < sizeof(struct blob_attr))
        return nullptr;
    auto *a = reinterpret_cast<const struct blob_attr *>(p + off);
    size_t raw = blob_raw_len(a);
    if (raw < sizeof(struct blob_attr) || raw > len - off)
        return nullptr;
    return a;
}

// Offset of the attribute after a, given the bytes left; the last one may lack its padding.
size_t step(const struct blob_attr *a, size_t off, size_t len)
{
    // With 9 bytes left and a raw length of 9, the padded size 12 is too long, so the result is
    // len and the walk ends.
    size_t pad = pad4(blob_raw_len(a));
    return pad > len - off ? len : off + pad;
}

bool values_valid(const void *data, size_t len, bool named, int depth);

bool scalar_valid(int type, const uint8_t *v, size_t vlen)
{
    switch (type) {
    case BLOBMSG_TYPE_UNSPEC:
        return true;
    case BLOBMSG_TYPE_STRING:
        return vlen >= 1 && v[vlen - 1] == '\0';
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_DOUBLE:
        return vlen == 8;
    case BLOBMSG_TYPE_INT32:
        return vlen == 4;
    case BLOBMSG_TYPE_INT16:
        return vlen == 2;
    case BLOBMSG_TYPE_INT8:
        return vlen == 1;
    default:
        return false;
    }
}

bool blobmsg_attr_valid(const struct blob_attr *a, bool named, int depth)
{
    if (!(ntohl(a->id_len) & BLOB_ATTR_EXTENDED))
        return false;
    size_t dlen = blob_len(a);
    auto *d = static_cast<const uint8_t *>(blob_data(a));
    if (dlen < 3)
        return false;
    // The value follows a two-byte big-endian name length, the name and its terminator, padded to
    // 4. For a name of 7 characters, 2 + 7 + 1 = 10 gives a header of 12. hdrlen is compared with
    // dlen first, so that reading the terminator stays inside the data.
    size_t namelen = (size_t(d[0]) << 8) | d[1];
    size_t hdrlen = pad4(2 + namelen + 1);
    if (hdrlen > dlen || d[2 + namelen] != '\0')
        return false;
    if (named && namelen == 0)
        return false;
    int type = blob_id(a);
    const uint8_t *v = d + hdrlen;
    size_t vlen = dlen - hdrlen;
    // Array elements need no names, so the demand for names is passed on only through tables.
    if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE)
        return values_valid(v, vlen, type == BLOBMSG_TYPE_TABLE && named, depth + 1);
    return scalar_valid(type, v, vlen);
}

bool values_valid(const void *data, size_t len, bool named, int depth)
{
    // The outermost sequence has depth 0, so 64 nested containers pass and a 65th is refused even
    // when empty.
    if (depth > kMaxDepth)
        return false;
    auto *p = static_cast<const uint8_t *>(data);
    size_t off = 0;
    while (off < len) {
        const struct blob_attr *a = attr_at(p, off, len);
        if (!a || !blobmsg_attr_valid(a, named, depth))
            return false;
        off = step(a, off, len);
    }
    return true;
}

// Checks only that the attributes fit inside the container; their names, types and values are left
// to ubus_blobmsg_valid.
bool chain_valid(const struct blob_attr *container)
{
    auto *p = static_cast<const uint8_t *>(blob_data(container));
    size_t len = blob_len(container);
    size_t off = 0;
    while (off < len) {
        const struct blob_attr *a = attr_at(p, off, len);
        if (!a)
            return false;
        off = step(a, off, len);
    }
    return true;
}

bool proto_attr_valid(const struct blob_attr *a)
{
    size_t len = blob_len(a);
    auto *d = static_cast<const uint8_t *>(blob_data(a));
    switch (blob_id(a)) {
    case UBUS_ATTR_STATUS:
    case UBUS_ATTR_OBJID:
    case UBUS_ATTR_OBJTYPE:
    case UBUS_ATTR_TARGET:
        return len == 4;
    case UBUS_ATTR_OBJPATH:
    case UBUS_ATTR_METHOD:
    case UBUS_ATTR_USER:
    case UBUS_ATTR_GROUP:
        return len >= 1 && d[len - 1] == '\0';
    case UBUS_ATTR_ACTIVE:
    case UBUS_ATTR_NO_REPLY:
        return len == 1;
    case UBUS_ATTR_SIGNATURE:
    case UBUS_ATTR_DATA:
    case UBUS_ATTR_SUBSCRIBERS:
        return chain_valid(a);
    default:
        return true;
    }
}

} // namespace

bool ubus_blobmsg_valid(const void *data, size_t len, bool named)
{
    return values_valid(data, len, named, 0);
}

bool ubus_msg_parse(const struct blob_attr *body, struct blob_attr **tb)
{
    memset(tb, 0, sizeof(*tb) * UBUS_ATTR_MAX);
    auto *p = static_cast<const uint8_t *>(blob_data(body));
    size_t len = blob_len(body);
    size_t off = 0;
    while (off < len) {
        const struct blob_attr *a = attr_at(p, off, len);
        if (!a || !proto_attr_valid(a))
            return false;
        unsigned int id = blob_id(a);
        // The first of several attributes with the same id wins, and ids out of range are skipped
        // without failing the message. Entries point into body, so tb is usable only as long as
        // body is.
        if (id > UBUS_ATTR_UNSPEC && id < UBUS_ATTR_MAX && !tb[id])
            tb[id] = const_cast<struct blob_attr *>(a);
        off = step(a, off, len);
    }
    return true;
}

size_t ubus_body_len(uint32_t id_len_be)
{
    size_t len = ntohl(id_len_be) & BLOB_ATTR_LEN_MASK;
    // The length includes the container header, so an empty body is valid and gives 4, which keeps
    // 0 free to mean an error.
    if (len < sizeof(struct blob_attr) || pad4(len) > UBUS_MAX_MSGLEN)
        return 0;
    return len;
}

const char *ubus_default_socket_path(void)
{
    static char path[256];
    const char *root = getenv("GATEWAY_ROOT");
    size_t n = root ? strlen(root) : 0;
    // Drops trailing slashes, so "/srv/" gives a prefix of 4 characters and "/" an empty one.
    while (n > 0 && root[n - 1] == '/')
        n--;
    // sizeof counts the terminator of the socket path, so the sum is the full space needed and the
    // second copy ends the string.
    if (n + sizeof(UBUS_UNIX_SOCKET) > sizeof(path))
        return nullptr;
    memcpy(path, root ? root : "", n);
    memcpy(path + n, UBUS_UNIX_SOCKET, sizeof(UBUS_UNIX_SOCKET));
    return path;
}
