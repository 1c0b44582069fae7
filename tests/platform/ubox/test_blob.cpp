// blob/blobmsg wire encoding, iteration, checking and parsing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace
{

// Bytes as 8-digit hex words separated by spaces, the way a wire dump reads.
std::string hex_words(const void *p, size_t len)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    std::string out;
    // Room for two hex digits and the terminating NUL that snprintf adds.
    char tmp[4];
    for (size_t i = 0; i < len; i++) {
        if (i && i % 4 == 0)
            out += ' ';
        snprintf(tmp, sizeof(tmp), "%02x", b[i]);
        out += tmp;
    }
    return out;
}

// Covers the outer header, the payload and the padding up to a multiple of 4, so the expected
// strings show padding bytes as well.
std::string wire(const blob_buf &b)
{
    return hex_words(b.head, blob_pad_len(b.head));
}

// Ties the buffer's allocation to a scope. Every attribute pointer taken from b points into that
// allocation and is dead once the Buf is gone.
struct Buf {
    blob_buf b = {};
    Buf() { blob_buf_init(&b, 0); }
    ~Buf() { blob_buf_free(&b); }
};

TEST(BlobWire, MatchesKnownEncodings)
{
    Buf m;
    blobmsg_add_u32(&m.b, "result", 0);
    // The outer length 0x18 is 24: 4 for its own header and 20 for the child. In 85000014 the top
    // bit marks an attribute with a name header, 5 is the int32 type and 0x14 is 20 bytes. The
    // name part takes 2 bytes of length, 6 of text and a NUL, padded from 9 to 12, and then come 4
    // bytes of value.
    EXPECT_EQ(wire(m.b), "00000018 85000014 00067265 73756c74 00000000 00000000");

    Buf n;
    void *c = blobmsg_open_array(&n.b, "a");
    ASSERT_NE(c, nullptr);
    blobmsg_add_string(&n.b, nullptr, "x");
    blobmsg_add_u8(&n.b, nullptr, 1);
    blobmsg_close_array(&n.b, c);
    // An attribute's own length leaves out its tail padding, but its parent's length counts it.
    // The string is 4 + 4 + 2 = 10 bytes (0x0a) and fills 12, the bool is 9 and fills 12, so the
    // array is 4 + 4 + 12 + 12 = 32, or 0x20. A null name is stored as length 0 and still takes a
    // 4-byte name part.
    EXPECT_EQ(wire(n.b), "00000024 81000020 00016100 8300000a 00000000 78000000 87000009 "
                         "00000000 01000000");
}

TEST(BlobWire, ValueEncodingsAreBigEndian)
{
    Buf m;
    blobmsg_add_u16(&m.b, "", 0x1234);
    blobmsg_add_u64(&m.b, "", 0x0102030405060708ULL);
    blobmsg_add_double(&m.b, "", 1.5);
    blobmsg_add_field(&m.b, BLOBMSG_TYPE_UNSPEC, "", nullptr, 0);
    // The 16-bit value keeps its real size: the length is 10 and two zero bytes pad it to 12. The
    // field without a value is just its two headers, 8 bytes. The total is 4 + 12 + 16 + 16 + 8 =
    // 56, or 0x38.
    EXPECT_EQ(wire(m.b), "00000038 "
                         "8600000a 00000000 12340000 "
                         "84000010 00000000 01020304 05060708 "
                         "88000010 00000000 3ff80000 00000000 "
                         "80000008 00000000");
}

TEST(BlobWire, NestedTablesAndReuseAfterInit)
{
    Buf m;
    void *outer = blobmsg_open_table(&m.b, "t");
    void *inner = blobmsg_open_table(&m.b, "u");
    blobmsg_add_u8(&m.b, "b", 0);
    // Tables close from the inside out, because closing is what fixes a table's length. The inner
    // one becomes 4 + 4 + 12 = 20, and the outer one then counts it: 4 + 4 + 20 + 12 = 40, or
    // 0x28.
    blobmsg_close_table(&m.b, inner);
    blobmsg_add_string(&m.b, "s", "");
    blobmsg_close_table(&m.b, outer);
    // t { u { b:false }, s:"" }
    EXPECT_EQ(wire(m.b), "0000002c 82000028 00017400 82000014 00017500 87000009 00016200 "
                         "00000000 83000009 00017300 00000000");

    // init again reuses the allocation and starts an empty container
    void *mem = m.b.buf;
    ASSERT_EQ(blob_buf_init(&m.b, 0), 0);
    EXPECT_EQ(m.b.buf, mem);
    EXPECT_EQ(wire(m.b), "00000004");
}

TEST(BlobWire, GrowsPastTheFirstAllocation)
{
    Buf m;
    // Forty strings of 5000 characters come to over 200000 bytes, so the buffer has to grow during
    // the loop. Growth may move it, which is why the attributes are read only after the last add.
    std::string big(5000, 'z');
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(blobmsg_add_string(&m.b, "k", big.c_str()), 0);
    size_t rem;
    blob_attr *cur;
    int n = 0;
    blob_for_each_attr(cur, m.b.head, rem)
    {
        // Comparing the whole text shows that earlier content survived each growth, not just that
        // the count is right.
        EXPECT_EQ(std::string(blobmsg_get_string(cur)), big);
        n++;
    }
    EXPECT_EQ(n, 40);
}

TEST(BlobIterate, ChildrenNamesTypesAndLengths)
{
    Buf m;
    blobmsg_add_u32(&m.b, "a", 1);
    void *c = blobmsg_open_array(&m.b, "b");
    // A name given to an array element is still stored and takes up space, even though elements
    // are addressed by position.
    blobmsg_add_string(&m.b, "ignored-name", "x");
    blobmsg_add_u32(&m.b, nullptr, 2);
    blobmsg_add_u64(&m.b, nullptr, 3);
    blobmsg_add_u8(&m.b, nullptr, 1);
    blobmsg_close_array(&m.b, c);
    blobmsg_add_u64(&m.b, "big", 4294967296ULL);

    struct Seen {
        std::string name;
        int type;
        size_t len;
    };
    std::vector<Seen> seen;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, m.b.head, rem)
        seen.push_back({blobmsg_name(cur), blobmsg_type(cur), blobmsg_data_len(cur)});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "a");
    EXPECT_EQ(seen[0].type, BLOBMSG_TYPE_INT32);
    EXPECT_EQ(seen[0].len, 4u);
    EXPECT_EQ(seen[1].name, "b");
    EXPECT_EQ(seen[1].type, BLOBMSG_TYPE_ARRAY);
    // The named string takes 4 + 16 + 2 = 22 bytes, padded to 24, since its 12-character name
    // needs 15 bytes padded to 16. The unnamed int32, int64 and bool take 12, 16 and 12.
    EXPECT_EQ(seen[1].len, 24u + 12u + 16u + 12u);
    EXPECT_EQ(seen[2].name, "big");
    EXPECT_EQ(seen[2].type, BLOBMSG_TYPE_INT64);
    EXPECT_EQ(seen[2].len, 8u);
}

TEST(BlobIterate, StopsOnGarbledLengths)
{
    // container claims 20 bytes; the child claims more than is left, then less than a header
    uint32_t words[5] = {};
    // The 20 bytes include the container's own header, so 16 remain for children. A child length
    // of 200 overruns them, and the length 2 set further down is less than the 4-byte header. A
    // walk that accepted a length that small could fail to move forward.
    words[0] = cpu_to_be32(20);
    words[1] = cpu_to_be32(BLOB_ATTR_EXTENDED | (3u << 24) | 200);
    blob_attr *attr = reinterpret_cast<blob_attr *>(words);
    blob_attr *cur;
    size_t rem;
    int n = 0;
    blob_for_each_attr(cur, attr, rem) n++;
    EXPECT_EQ(n, 0);

    words[1] = cpu_to_be32(2);
    n = 0;
    blob_for_each_attr(cur, attr, rem) n++;
    EXPECT_EQ(n, 0);

    // A null container walks as an empty one, so callers can iterate an optional attribute without
    // a test of their own.
    blob_attr *none = nullptr;
    blob_for_each_attr(cur, none, rem) n++;
    EXPECT_EQ(n, 0);
}

TEST(BlobGetters, DecodeAndTolerateNull)
{
    Buf m;
    blobmsg_add_u16(&m.b, "w", 65535);
    blobmsg_add_u64(&m.b, "q", 0xfffffffffffffffeULL);
    blobmsg_add_double(&m.b, "d", -2.25);
    blobmsg_add_u8(&m.b, "t", 7);
    blob_attr *a[4];
    blob_attr *cur;
    size_t rem;
    int i = 0;
    // Keeping these pointers works because nothing is added to m afterwards; another add could
    // move the buffer.
    blob_for_each_attr(cur, m.b.head, rem) a[i++] = cur;
    ASSERT_EQ(i, 4);
    EXPECT_EQ(blobmsg_get_u16(a[0]), 65535);
    EXPECT_EQ(blobmsg_get_u64(a[1]), 0xfffffffffffffffeULL);
    EXPECT_EQ(blobmsg_cast_s64(a[1]), -2);
    // The signed cast extends from the stored width, so 16 bits of ones read as -1, while the
    // unsigned cast below gives 65535 for the same attribute.
    EXPECT_EQ(blobmsg_cast_s64(a[0]), -1);
    EXPECT_EQ(blobmsg_cast_u64(a[0]), 65535u);
    EXPECT_DOUBLE_EQ(blobmsg_get_double(a[2]), -2.25);
    // The stored byte is 7; any nonzero value counts as true.
    EXPECT_TRUE(blobmsg_get_bool(a[3]));
    EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
}

TEST(BlobCopy, MemdupAndRawPutKeepBytes)
{
    Buf m;
    blobmsg_add_string(&m.b, "k", "value");
    blobmsg_add_u32(&m.b, "n", 9);
    // The copy is a separate heap block that the caller releases with free, and it does not depend
    // on m.
    blob_attr *dup = blob_memdup(m.b.head);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(blob_attr_equal(dup, m.b.head));

    // a run of attributes copied into a fresh container gives the same bytes
    Buf copy;
    // Only the payload is copied, without dup's own header, because the target container already
    // has a header whose length grows with the data. Passing the whole attribute would nest one
    // container inside another.
    ASSERT_NE(blob_put_raw(&copy.b, blob_data(dup), blob_len(dup)), nullptr);
    EXPECT_EQ(wire(copy.b), wire(m.b));
    free(dup);
}

TEST(BlobPlain, ProtocolAttributes)
{
    Buf m;
    blob_put_u32(&m.b, 3, 0x0a0b0c0d);
    blob_put_string(&m.b, 2, "ab");
    void *c = blob_nest_start(&m.b, 7);
    blobmsg_add_u32(&m.b, "x", 1);
    blob_nest_end(&m.b, c);
    // Plain attributes carry their id where blobmsg has the type, with no top bit and no name:
    // 03000008 is id 3 with 8 bytes. "ab" with its NUL gives length 7 and fills 8. The nested
    // attribute holds a named blobmsg child of 12 bytes, so its length is 16, and the total is 4 +
    // 8 + 8 + 16 = 36, or 0x24.
    EXPECT_EQ(wire(m.b), "00000024 03000008 0a0b0c0d 02000007 61620000 07000010 8500000c "
                         "00017800 00000001");

    // Indexed by attribute id, so id 7 needs eight entries. The empty ones are for ids this
    // message does not use.
    static const blob_attr_info info[8] = {
        {}, {}, {BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {},
        {}, {}, {BLOB_ATTR_NESTED, 0, 0, nullptr},
    };
    blob_attr *tb[8];
    // The result is the number of attributes stored in tb, which is filled by id whatever their
    // order in the message: id 3 comes before id 2 here.
    EXPECT_EQ(blob_parse(m.b.head, tb, info, 8), 3);
    ASSERT_NE(tb[3], nullptr);
    EXPECT_EQ(blob_get_u32(tb[3]), 0x0a0b0c0du);
    EXPECT_STREQ(blob_get_string(tb[2]), "ab");
    EXPECT_EQ(blob_id(tb[7]), 7u);

    // an untrusted buffer shorter than the length it claims yields nothing
    EXPECT_EQ(blob_parse_untrusted(m.b.head, 16, tb, info, 8), 0);
    // The raw length counts the outer header, 36 bytes here, which equals what the message claims,
    // so all three attributes are parsed.
    EXPECT_EQ(blob_parse_untrusted(m.b.head, blob_raw_len(m.b.head), tb, info, 8), 3);
}

// ---- blobmsg_parse ----

enum { P_NAME, P_COUNT, P_FLAG, P_ANY, P_WIDE, P_MAX };
// The order must follow the enum, since a policy's index is also the index of its result in tb.
// BLOBMSG_TYPE_UNSPEC accepts any type, and BLOBMSG_CAST_INT64 accepts integers of other widths
// but not strings.
const blobmsg_policy policy[P_MAX] = {
    {"name", BLOBMSG_TYPE_STRING}, {"count", BLOBMSG_TYPE_INT32}, {"flag", BLOBMSG_TYPE_BOOL},
    {"any", BLOBMSG_TYPE_UNSPEC},  {"wide", BLOBMSG_CAST_INT64},
};

TEST(BlobmsgParse, MatchesByExactNameAndType)
{
    // fill adds one attribute to the message, field is the slot it might land in, and found tells
    // whether it should. The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char *what;
        void (*fill)(blob_buf *);
        int field;
        bool found;
    };
    const Case cases[] = {
        {"string found", [](blob_buf *b) { blobmsg_add_string(b, "name", "x"); }, P_NAME, true},
        {"wrong type counts as missing", [](blob_buf *b) { blobmsg_add_u32(b, "name", 1); }, P_NAME,
         false},
        {"int64 is not int32", [](blob_buf *b) { blobmsg_add_u64(b, "count", 5000000000ULL); },
         P_COUNT, false},
        {"prefix of the name", [](blob_buf *b) { blobmsg_add_u32(b, "coun", 1); }, P_COUNT, false},
        {"longer name", [](blob_buf *b) { blobmsg_add_u32(b, "counts", 1); }, P_COUNT, false},
        {"bool is int8", [](blob_buf *b) { blobmsg_add_u8(b, "flag", 1); }, P_FLAG, true},
        {"unspec takes any type", [](blob_buf *b) { blobmsg_add_u16(b, "any", 1); }, P_ANY, true},
        {"cast takes int8", [](blob_buf *b) { blobmsg_add_u8(b, "wide", 1); }, P_WIDE, true},
        {"cast takes int64", [](blob_buf *b) { blobmsg_add_u64(b, "wide", 1); }, P_WIDE, true},
        {"cast refuses string", [](blob_buf *b) { blobmsg_add_string(b, "wide", "1"); }, P_WIDE,
         false},
    };
    for (const Case &c : cases) {
        Buf m;
        // An attribute that no policy names comes first, so each case also shows that unknown
        // members are passed over without an error.
        blobmsg_add_string(&m.b, "other", "y");
        c.fill(&m.b);
        blob_attr *tb[P_MAX];
        // A missing or mistyped field is not an error: the parse returns 0 and leaves the slot
        // null, so callers have to test each slot they need.
        EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, blob_data(m.b.head), blob_len(m.b.head)), 0)
            << c.what;
        EXPECT_EQ(tb[c.field] != nullptr, c.found) << c.what;
        // tb was never initialised, so null in the other slots proves that the parser clears the
        // whole table itself.
        for (int i = 0; i < P_MAX; i++) {
            if (i != c.field) {
                EXPECT_EQ(tb[i], nullptr) << c.what << " field " << i;
            }
        }
    }
}

TEST(BlobmsgParse, FirstMatchWinsAndWrongTypeDoesNotHideALaterMatch)
{
    Buf m;
    // The integer is skipped for its type and leaves the slot open, "first" fills it, and "second"
    // finds it taken.
    blobmsg_add_u32(&m.b, "name", 1);
    blobmsg_add_string(&m.b, "name", "first");
    blobmsg_add_string(&m.b, "name", "second");
    blob_attr *tb[P_MAX];
    ASSERT_EQ(blobmsg_parse(policy, P_MAX, tb, blob_data(m.b.head), blob_len(m.b.head)), 0);
    ASSERT_NE(tb[P_NAME], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[P_NAME]), "first");
}

TEST(BlobmsgParse, EmptyMessageAndNullNamesAndInvalidValues)
{
    Buf m;
    blob_attr *tb[P_MAX];
    // Fills the table with a non-null junk pointer, so the check after the failed parse proves
    // that the slots are cleared on the error path too.
    for (auto &t : tb)
        t = reinterpret_cast<blob_attr *>(1);
    // A fresh buffer has a payload length of 0, which is refused outright, unlike a message whose
    // members match nothing.
    EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, blob_data(m.b.head), blob_len(m.b.head)), -EINVAL);
    for (auto *t : tb)
        EXPECT_EQ(t, nullptr);
    EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, nullptr, 8), -EINVAL);

    // A policy without a name never matches in a parse by name, not even an attribute whose name
    // is the empty string.
    const blobmsg_policy unnamed[1] = {{nullptr, BLOBMSG_TYPE_UNSPEC}};
    blobmsg_add_u32(&m.b, "", 1);
    blob_attr *one[1];
    EXPECT_EQ(blobmsg_parse(unnamed, 1, one, blob_data(m.b.head), blob_len(m.b.head)), 0);
    EXPECT_EQ(one[0], nullptr);

    // a string without its terminating NUL fails validation
    Buf bad;
    blobmsg_add_field(&bad.b, BLOBMSG_TYPE_STRING, "name", "abcd", 4);
    // Invalid content gives -1, which differs from the -EINVAL given for no data. The attribute
    // has the right name and type, so only its value can be at fault.
    EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, blob_data(bad.b.head), blob_len(bad.b.head)), -1);
}

TEST(BlobmsgParse, ArrayMatchesByPosition)
{
    // With no names to match, entry i applies to element i.
    const blobmsg_policy pos[3] = {{nullptr, BLOBMSG_TYPE_STRING},
                                   {nullptr, BLOBMSG_TYPE_INT32},
                                   {nullptr, BLOBMSG_TYPE_INT32}};
    Buf m;
    void *c = blobmsg_open_array(&m.b, "a");
    blobmsg_add_string(&m.b, nullptr, "s");
    blobmsg_add_string(&m.b, nullptr, "not an int");
    blobmsg_add_u32(&m.b, nullptr, 3);
    blobmsg_close_array(&m.b, c);
    blob_attr *arr = static_cast<blob_attr *>(blob_data(m.b.head));
    blob_attr *tb[3];
    ASSERT_EQ(blobmsg_parse_array(pos, 3, tb, blobmsg_data(arr), blobmsg_data_len(arr)), 0);
    EXPECT_NE(tb[0], nullptr);
    // The string in second place has the wrong type for its entry. Its slot stays null but the
    // position is used up, so the 3 lands in slot 2 and does not slide into slot 1.
    EXPECT_EQ(tb[1], nullptr);
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(blobmsg_get_u32(tb[2]), 3u);
}

// ---- checks ----

TEST(BlobmsgCheck, RejectsMalformedAttributes)
{
    // words is a whole attribute: type and length, then the name part, then the value. name says
    // whether the check insists on a non-empty name.
    struct Case {
        const char *what;
        std::vector<uint32_t> words; // host order, converted to big-endian
        bool name;
        bool valid;
    };
    const uint32_t EXT = BLOB_ATTR_EXTENDED;
    // 0x00016100 is name length 1, "a", its NUL and one byte of padding. 0x00016162 puts "b" where
    // the NUL belongs, and 0x00406100 claims a name of 64 characters inside 12 bytes. Length 10
    // leaves only 2 bytes for an int32. The good array is 4 + 4 + 12 = 20 bytes, so with length 22
    // two bytes are left over, too few for another header.
    const Case cases[] = {
        {"int32 with name", {EXT | 5u << 24 | 12, 0x00016100, 7}, true, true},
        {"int32 too short", {EXT | 5u << 24 | 10, 0x00016100, 0}, true, false},
        {"name required", {EXT | 5u << 24 | 12, 0x00000000, 7}, true, false},
        {"unnamed allowed", {EXT | 5u << 24 | 12, 0x00000000, 7}, false, true},
        {"name not terminated", {EXT | 5u << 24 | 12, 0x00016162, 7}, true, false},
        {"name longer than attribute", {EXT | 5u << 24 | 12, 0x00406100, 7}, true, false},
        {"unknown type", {EXT | 9u << 24 | 12, 0x00016100, 7}, true, false},
        {"table with unnamed member",
         {EXT | 2u << 24 | 20, 0x00016100, EXT | 5u << 24 | 12, 0x00000000, 1},
         true,
         false},
        {"array with unnamed member",
         {EXT | 1u << 24 | 20, 0x00016100, EXT | 5u << 24 | 12, 0x00000000, 1},
         true,
         true},
        {"array with trailing junk",
         {EXT | 1u << 24 | 22, 0x00016100, EXT | 5u << 24 | 12, 0x00000000, 1, 0},
         true,
         false},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> be;
        for (uint32_t w : c.words)
            be.push_back(cpu_to_be32(w));
        // A spare zero word follows the attribute in memory. It is not part of the data, so the
        // length passed below leaves it out.
        be.push_back(0);
        const blob_attr *attr = reinterpret_cast<const blob_attr *>(be.data());
        EXPECT_EQ(blobmsg_check_attr_len(attr, c.name, (be.size() - 1) * 4), c.valid) << c.what;
    }
}

TEST(BlobmsgCheck, DeepNestingIsRefusedNotRecursedWithoutLimit)
{
    Buf m;
    std::vector<void *> cookies;
    for (int i = 0; i < 5000; i++)
        cookies.push_back(blobmsg_open_array(&m.b, nullptr));
    for (auto it = cookies.rbegin(); it != cookies.rend(); ++it)
        blobmsg_close_array(&m.b, *it);
    blob_attr *outer = static_cast<blob_attr *>(blob_data(m.b.head));
    EXPECT_FALSE(blobmsg_check_attr(outer, false));
    // The element type is left open here, so the refusal comes from the nesting and not from a
    // type mismatch.
    EXPECT_EQ(blobmsg_check_array(outer, BLOBMSG_TYPE_UNSPEC), -1);

    Buf ok;
    void *c = blobmsg_open_array(&ok.b, "l");
    blobmsg_add_u32(&ok.b, nullptr, 1);
    blobmsg_add_u32(&ok.b, nullptr, 2);
    blobmsg_close_array(&ok.b, c);
    blob_attr *l = static_cast<blob_attr *>(blob_data(ok.b.head));
    // On success the result is the number of elements, and -1 means some element is invalid or of
    // another type. Zero is therefore no error.
    EXPECT_EQ(blobmsg_check_array(l, BLOBMSG_TYPE_INT32), 2);
    EXPECT_EQ(blobmsg_check_array(l, BLOBMSG_TYPE_STRING), -1);
}

TEST(BlobmsgPrintf, FormatsIntoAString)
{
    Buf m;
    // Returns the text length without the NUL: "abc-42" is 6.
    ASSERT_EQ(blobmsg_printf(&m.b, "p", "%s-%d", "abc", 42), 6);
    // An attribute added after the formatted string shows that the string was closed at its real
    // size, with the next header in the right place.
    blobmsg_add_u32(&m.b, "after", 5);
    blob_attr *tb[2];
    const blobmsg_policy pol[2] = {{"p", BLOBMSG_TYPE_STRING}, {"after", BLOBMSG_TYPE_INT32}};
    ASSERT_EQ(blobmsg_parse(pol, 2, tb, blob_data(m.b.head), blob_len(m.b.head)), 0);
    ASSERT_NE(tb[0], nullptr);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "abc-42");
    EXPECT_EQ(blobmsg_get_u32(tb[1]), 5u);
}

} // namespace
