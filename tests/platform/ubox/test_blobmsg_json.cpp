// JSON text to blobmsg and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace
{

// Turns JSON text into blobmsg attributes and back, and checks types, bytes and exact output text.
// The helpers take over the strings the formatter allocates, so the tests can compare plain
// std::string values. Going in, the tests cover type choice, refused input and files; going out,
// they cover values, escaping, indentation, the callback and invalid members. The last test joins
// both directions. Each Buf owns its buffer, so attributes taken from it must be used before it
// leaves scope.
struct Buf {
    blob_buf b = {};
    Buf() { blob_buf_init(&b, 0); }
    ~Buf() { blob_buf_free(&b); }
};

// Takes ownership of s and frees it after copying. A null result is recorded as a failure and
// becomes an empty string, because building a std::string from null is undefined; free accepts
// null.
std::string take(char *s)
{
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "";
    free(s);
    return out;
}

// With list true, attr is printed as a container, in braces or brackets and without its name. With
// false it is printed as one member, name included.
std::string compact(blob_attr *attr, bool list = true)
{
    return take(blobmsg_format_json(attr, list));
}

// indent is the depth at which attr itself sits, so its members start one level deeper.
std::string pretty(blob_attr *attr, int indent = 0)
{
    return take(blobmsg_format_json_indent(attr, true, indent));
}

// The payload of the outer container begins with its first child. The buffer must hold at least
// one attribute, as nothing here checks for an empty one.
blob_attr *first(blob_buf &b)
{
    return static_cast<blob_attr *>(blob_data(b.head));
}

TEST(JsonToBlob, TypeMapping)
{
    struct Case {
        const char *json;
        int type;
    };
    // Integers take the smallest fit of int32 or int64: 2147483647 and -2147483648 are the last
    // values that fit 32 bits, and one step beyond either gives int64. A JSON null becomes an
    // attribute with no value.
    const Case cases[] = {
        {R"({"v":{"a":1}})", BLOBMSG_TYPE_TABLE},    {R"({"v":[1,2]})", BLOBMSG_TYPE_ARRAY},
        {R"({"v":"s"})", BLOBMSG_TYPE_STRING},       {R"({"v":true})", BLOBMSG_TYPE_INT8},
        {R"({"v":2147483647})", BLOBMSG_TYPE_INT32}, {R"({"v":-2147483648})", BLOBMSG_TYPE_INT32},
        {R"({"v":2147483648})", BLOBMSG_TYPE_INT64}, {R"({"v":-2147483649})", BLOBMSG_TYPE_INT64},
        {R"({"v":1.5})", BLOBMSG_TYPE_DOUBLE},       {R"({"v":null})", BLOBMSG_TYPE_UNSPEC},
    };
    for (const Case &c : cases) {
        Buf m;
        ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, c.json)) << c.json;
        blob_attr *v = first(m.b);
        EXPECT_STREQ(blobmsg_name(v), "v") << c.json;
        EXPECT_EQ(blobmsg_type(v), c.type) << c.json;
        EXPECT_TRUE(blobmsg_check_attr(v, true)) << c.json;
    }
}

TEST(JsonToBlob, MembersGoToTheCurrentLevelWithoutWrapping)
{
    Buf m;
    blobmsg_add_u32(&m.b, "before", 1);
    ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, R"({"a":1,"b":[true,"x"]})"));
    EXPECT_EQ(compact(m.b.head), R"({"before":1,"a":1,"b":[true,"x"]})");

    // same bytes as building by hand
    Buf hand;
    blobmsg_add_u32(&hand.b, "before", 1);
    blobmsg_add_u32(&hand.b, "a", 1);
    void *c = blobmsg_open_array(&hand.b, "b");
    blobmsg_add_u8(&hand.b, nullptr, 1);
    blobmsg_add_string(&hand.b, nullptr, "x");
    blobmsg_close_array(&hand.b, c);
    // Comparing bytes is stricter than comparing text: it also proves that true is stored as an
    // int8 and that array elements get an empty name.
    EXPECT_TRUE(blob_attr_equal(m.b.head, hand.b.head));
}

TEST(JsonToBlob, RefusesWhatIsNotAnObject)
{
    // Valid JSON is not enough, since members need an object to come from: arrays, numbers,
    // strings and null are refused like broken text.
    for (const char *bad : {"[1]", "x", "1", "\"s\"", "", "{\"a\":", "null"}) {
        Buf m;
        EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, bad)) << bad;
        // A refused text leaves nothing behind in the buffer, not even for the object that breaks
        // off after its first key.
        EXPECT_EQ(blob_len(m.b.head), 0u) << bad;
    }
    Buf m;
    EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, nullptr));
    // An empty object is a success that adds nothing, so the return value and not the length tells
    // it from a failure.
    EXPECT_TRUE(blobmsg_add_json_from_string(&m.b, "{}"));
    EXPECT_EQ(blob_len(m.b.head), 0u);
}

TEST(JsonToBlob, FromFile)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/ubox-json-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "{\"k\": \"v\", \"n\": [1]}\n";
    // sizeof counts the terminating NUL, which does not belong in the file.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
    close(fd);
    Buf m;
    EXPECT_TRUE(blobmsg_add_json_from_file(&m.b, path));
    EXPECT_EQ(compact(m.b.head), R"({"k":"v","n":[1]})");
    // Removing the file first lets the same path serve as the missing file below.
    unlink(path);
    Buf missing;
    EXPECT_FALSE(blobmsg_add_json_from_file(&missing.b, path));
}

TEST(BlobToJson, CompactValues)
{
    Buf m;
    blobmsg_add_u8(&m.b, "t", 2);
    blobmsg_add_u8(&m.b, "f", 0);
    blobmsg_add_u16(&m.b, "w", 65535);
    blobmsg_add_u32(&m.b, "i", 0xffffffff);
    blobmsg_add_u64(&m.b, "q", 0x8000000000000000ULL);
    blobmsg_add_double(&m.b, "d", 1.5);
    blobmsg_add_field(&m.b, BLOBMSG_TYPE_UNSPEC, "z", nullptr, 0);
    void *t = blobmsg_open_table(&m.b, "e");
    blobmsg_close_table(&m.b, t);
    void *a = blobmsg_open_array(&m.b, "l");
    blobmsg_add_string(&m.b, "ignored-name", "x");
    blobmsg_close_array(&m.b, a);
    // Integers print as signed at their stored width: 65535 in 16 bits and 0xffffffff in 32 both
    // become -1, and the top bit alone in 64 bits gives the lowest int64. Any nonzero int8 prints
    // as true, and doubles print with six decimals. The array element's stored name is dropped.
    EXPECT_EQ(compact(m.b.head), R"({"t":true,"f":false,"w":-1,"i":-1,)"
                                 R"("q":-9223372036854775808,"d":1.500000,"z":null,)"
                                 R"("e":{},"l":["x"]})");
}

TEST(BlobToJson, StringEscaping)
{
    Buf m;
    blobmsg_add_string(&m.b, "s", "q\" b\\ \b\n\t\r \x01\x1f\x0c / \xc3\xa9 \x7f");
    blobmsg_add_string(&m.b, "na\"me", "");
    EXPECT_EQ(compact(m.b.head),
              "{\"s\":\"q\\\" b\\\\ \\b\\n\\t\\r \\u0001\\u001f\\u000c / \xc3\xa9 \x7f\","
              "\"na\\\"me\":\"\"}");
}

TEST(BlobToJson, PrettyForm)
{
    Buf m;
    blobmsg_add_u32(&m.b, "result", 0);
    EXPECT_EQ(pretty(m.b.head), "{\n\t\"result\": 0\n}");

    Buf empty;
    // An empty object still gets its inner line, with one tab and nothing else. The compact form
    // has no such line.
    EXPECT_EQ(pretty(empty.b.head), "{\n\t\n}");
    EXPECT_EQ(compact(empty.b.head), "{}");

    Buf n;
    blobmsg_add_string(&n.b, "a", "x");
    void *c = blobmsg_open_array(&n.b, "l");
    blobmsg_add_u32(&n.b, nullptr, 1);
    void *t = blobmsg_open_table(&n.b, nullptr);
    blobmsg_add_u8(&n.b, "b", 1);
    blobmsg_close_table(&n.b, t);
    blobmsg_close_array(&n.b, c);
    EXPECT_EQ(pretty(n.b.head), "{\n\t\"a\": \"x\",\n\t\"l\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": true\n"
                                "\t\t}\n\t]\n}");
    // Starting at depth 1 adds a tab to every line except the first, because the opening brace
    // continues a line that the caller has already begun.
    EXPECT_EQ(pretty(n.b.head, 1), "{\n\t\t\"a\": \"x\",\n\t\t\"l\": [\n\t\t\t1,\n\t\t\t{\n"
                                   "\t\t\t\t\"b\": true\n\t\t\t}\n\t\t]\n\t}");
}

TEST(BlobToJson, ElementAndValueForms)
{
    Buf m;
    void *c = blobmsg_open_array(&m.b, "a");
    blobmsg_add_string(&m.b, nullptr, "x");
    blobmsg_add_u8(&m.b, nullptr, 1);
    blobmsg_close_array(&m.b, c);
    blob_attr *a = first(m.b);

    EXPECT_EQ(compact(a, false), R"("a":["x",true])");
    EXPECT_EQ(compact(a, true), R"(["x",true])");
    EXPECT_EQ(take(blobmsg_format_json_value(a)), R"(["x",true])");
    EXPECT_EQ(take(blobmsg_format_json_value_indent(a, 0)), "[\n\t\"x\",\n\ttrue\n]");

    // the ubus DATA attribute (plain id 7) lists as an object
    Buf d;
    // This attribute has no name and no blobmsg type of its own, so the formatter cannot read from
    // it whether to use braces or brackets.
    void *n = blob_nest_start(&d.b, 7);
    blobmsg_add_string(&d.b, "deferred", "done");
    blob_nest_end(&d.b, n);
    EXPECT_EQ(compact(first(d.b)), R"({"deferred":"done"})");
}

// Returns the text to print in place of a value, or null to leave that value to the normal
// formatting. The text goes out as it is, so the quotes have to be part of it. priv points to the
// caller's call counter.
const char *type_names(void *priv, blob_attr *attr)
{
    ++*static_cast<int *>(priv);
    if (blobmsg_type(attr) != BLOBMSG_TYPE_INT32)
        return nullptr;
    switch (blobmsg_get_u32(attr)) {
    case BLOBMSG_TYPE_STRING:
        return "\"String\"";
    case BLOBMSG_TYPE_INT32:
        return "\"Integer\"";
    default:
        return "\"(unknown)\"";
    }
}

TEST(BlobToJson, CallbackReplacesValues)
{
    Buf m;
    void *t = blobmsg_open_table(&m.b, "echo");
    blobmsg_add_u32(&m.b, "s", BLOBMSG_TYPE_STRING);
    blobmsg_add_u32(&m.b, "n", BLOBMSG_TYPE_INT32);
    blobmsg_add_u32(&m.b, "d", BLOBMSG_TYPE_DOUBLE);
    blobmsg_close_table(&m.b, t);
    int calls = 0;
    // An indent of -1 selects the compact form.
    EXPECT_EQ(take(blobmsg_format_json_with_cb(first(m.b), false, type_names, &calls, -1)),
              R"x("echo":{"s":"String","n":"Integer","d":"(unknown)"})x");
    // The callback is asked about the table as well as its three members. It returns null for the
    // table, which is why the members are still visited.
    EXPECT_EQ(calls, 4);
}

TEST(BlobToJson, SkipsInvalidMembers)
{
    Buf m;
    blobmsg_add_u32(&m.b, "ok", 1);
    // The string lacks its NUL and the int32 below has 2 bytes instead of 4. Both are left out
    // together with their separators, so the output remains valid JSON.
    blobmsg_add_field(&m.b, BLOBMSG_TYPE_STRING, "bad", "abc", 3); // no NUL
    blobmsg_add_field(&m.b, BLOBMSG_TYPE_INT32, "short", "ab", 2);
    blobmsg_add_u32(&m.b, "also", 2);
    EXPECT_EQ(compact(m.b.head), R"({"ok":1,"also":2})");
}

TEST(RoundTrip, JsonThroughBlobAndBack)
{
    const char *texts[] = {
        R"({"a":1,"b":"two","c":[1,"x",false,null,{"d":-5}],"e":{},"f":[],"g":9000000000})",
        R"({"path":"\/x\ny","neg":-2147483648,"nested":{"deeper":{"deepest":[[[]]]}}})",
    };
    // Kept apart from the input because output is normalised: the escaped slash in the second text
    // is read as a plain slash and printed without the backslash.
    const char *expect[] = {
        R"({"a":1,"b":"two","c":[1,"x",false,null,{"d":-5}],"e":{},"f":[],"g":9000000000})",
        R"({"path":"/x\ny","neg":-2147483648,"nested":{"deeper":{"deepest":[[[]]]}}})",
    };
    for (int i = 0; i < 2; i++) {
        Buf m;
        ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, texts[i]));
        std::string out = compact(m.b.head);
        EXPECT_EQ(out, expect[i]);
        Buf again;
        // The second parse starts from printed text, so equal bytes show that printing lost
        // neither a value nor a type. 9000000000, for example, has to come back as an int64.
        ASSERT_TRUE(blobmsg_add_json_from_string(&again.b, out.c_str()));
        EXPECT_TRUE(blob_attr_equal(m.b.head, again.b.head)) << out;
    }
}

} // namespace
