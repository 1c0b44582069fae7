// Hostile input to the broker: broken framing drops only the offending peer, with a log line,
// a request with broken attributes is refused with status 2 on a connection that stays usable,
// and the broker keeps serving everybody else. Also the message checks shared with the
// library.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "bus_harness.h"
#include "wire.h"
#include "ubus_internal.h"

namespace
{

// Drives a running broker over its real socket with messages that the client library would not
// send. The BrokerInput fixture starts a broker for each test and stops it afterwards; raw_client
// connects, takes the HELLO and then exchanges raw bytes with it. Tests read the answers in the
// order they were sent, so a following PING or LOOKUP also proves that nothing extra was sent
// before it. The last test needs no broker and calls the blobmsg check directly on a valid buffer
// and on damaged copies.
struct raw_client {
    int fd = -1;
    uint32_t id = 0;
    ~raw_client()
    {
        if (fd >= 0)
            close(fd);
    }
    bool open(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) < 0)
            return false;
        bytes hello;
        if (!read_msg(&hello) || hello.size() != 12 || hello[1] != UBUS_MSG_HELLO)
            return false;
        memcpy(&id, &hello[4], 4);
        id = ntohl(id);
        return true;
    }
    bool send_bytes(const bytes &v) { return write(fd, v.data(), v.size()) == ssize_t(v.size()); }
    bool read_msg(bytes *out, int timeout_ms = 5000) { return wire_read_msg(fd, out, timeout_ms); }
    // True when the broker closed this connection.
    bool closed_by_peer()
    {
        // A broker that stays silent for 5 seconds counts as still connected, and so does one that
        // sent something: an answer waiting in front of the close is read first and gives false.
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0)
            return false;
        uint8_t c;
        // Unread input left behind at the broker turns its close into a reset.
        ssize_t r = read(fd, &c, 1);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
};

class BrokerInput : public ::testing::Test
{
  protected:
    bus_harness h;
    void SetUp() override { ASSERT_TRUE(harness_start(&h)); }
    void TearDown() override { harness_stop(&h); }

    // The broker still answers a well-behaved client.
    void expect_serving()
    {
        // A new connection shows that the broker still accepts clients. A lookup without a path
        // lists the bus, and STATUS comes first only when there is nothing to list, so call this
        // only while no object with a path is registered.
        raw_client c;
        ASSERT_TRUE(c.open(h.sock));
        ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_LOOKUP, 1, 0, {})));
        bytes m;
        ASSERT_TRUE(c.read_msg(&m));
        EXPECT_EQ(status_of(m), UBUS_STATUS_OK) << "listing an empty bus";
        EXPECT_TRUE(harness_broker_alive(&h)) << harness_read_log(&h);
    }
};

// A PING answered on this connection: DATA, then STATUS 0.
void expect_ping(raw_client &c, uint16_t seq)
{
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_PING, seq, 0, {})));
    bytes m;
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(m[1], UBUS_MSG_DATA);
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), 0);
    // m[3] is the low byte of the sequence number, so this comparison works only for values below
    // 256.
    EXPECT_EQ(m[3], seq);
}

struct bad_case {
    const char *name;
    bytes data;
    bool hang_up; // the sender closes its end right after
    const char *log;
};

bytes garbage_attrs()
{
    // A child that claims more bytes than the body holds.
    bytes v;
    put32(v, (UBUS_ATTR_OBJPATH << 24) | 64);
    put32(v, 0x41414141);
    return v;
}

TEST_F(BrokerInput, BadMessagesDropOnlyTheSender)
{
    // Read as a header, bytes 8 to 11 are "TP/1", whose low 24 bits give a length of 0x502f31,
    // over 5 MB. The text is therefore refused for its length.
    bytes text = str("GET / HTTP/1.0\r\n\r\n");
    bytes truncated = message(UBUS_MSG_LOOKUP, 1, 0, attr(UBUS_ATTR_OBJPATH, str("a.b.c")));
    // The message is 24 bytes long and its length field still says so, but only 20 are sent, so
    // the broker is left waiting for the last four.
    truncated.resize(truncated.size() - 4);
    bytes short_len = {0, UBUS_MSG_LOOKUP, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    bytes huge = {0, UBUS_MSG_INVOKE, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x05};
    bytes half_header = {0, UBUS_MSG_LOOKUP, 0};
    const std::vector<bad_case> cases = {
        {"garbage text", text, false, "out of bounds"},
        {"length below the container header", short_len, false, "out of bounds"},
        {"over 1 MiB", huge, false, "out of bounds"},
        {"truncated, then gone", truncated, true, "middle of a message"},
        {"half a header, then gone", half_header, true, "middle of a message"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        raw_client bystander;
        ASSERT_TRUE(bystander.open(h.sock));
        // Several cases expect the same log text, so only what is added after this point may
        // count; otherwise an earlier case's line would satisfy a later one.
        size_t log_before = harness_read_log(&h).size();
        {
            raw_client bad;
            ASSERT_TRUE(bad.open(h.sock));
            ASSERT_TRUE(bad.send_bytes(c.data));
            // An incomplete message is no fault until the stream ends, so the sender has to end
            // it. The other cases keep their side open, and the broker itself must close on the
            // bad length.
            if (c.hang_up) {
                shutdown(bad.fd, SHUT_WR);
            } else {
                EXPECT_TRUE(bad.closed_by_peer());
            }
        }
        std::string log;
        // The broker writes its log in its own time, so poll for up to 250 times 20 ms, 5 seconds
        // in all.
        for (int i = 0; i < 250; i++) {
            log = harness_read_log(&h).substr(log_before);
            if (log.find(c.log) != std::string::npos)
                break;
            usleep(20000);
        }
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // The other connection is untouched.
        ASSERT_TRUE(bystander.send_bytes(message(UBUS_MSG_LOOKUP, 7, 0, {})));
        bytes m;
        ASSERT_TRUE(bystander.read_msg(&m));
        EXPECT_EQ(status_of(m), UBUS_STATUS_OK);
        expect_serving();
    }
}

TEST_F(BrokerInput, RequestsWithBrokenAttributesAreRefusedAndTheConnectionStays)
{
    bytes random_attrs;
    uint32_t seed = 12345;
    for (int i = 0; i < 64; i++) {
        // A fixed seed gives the same 64 bytes on every run, so a failure can be repeated.
        // Unsigned overflow wraps by definition, and the byte comes from bits 16 to 23 because the
        // low bits of such a generator repeat quickly.
        seed = seed * 1103515245 + 12345;
        random_attrs.push_back(uint8_t(seed >> 16));
    }
    // A valid object id and method come first and the broken attribute last. Without that tail the
    // same call gets NOT_FOUND, so INVALID_ARGUMENT proves that the attributes are checked to the
    // end before the call is acted on.
    bytes overlong = attr(UBUS_ATTR_OBJID, u32(0x7fffffff));
    bytes meth = attr(UBUS_ATTR_METHOD, str("x"));
    overlong.insert(overlong.end(), meth.begin(), meth.end());
    bytes tail = garbage_attrs();
    overlong.insert(overlong.end(), tail.begin(), tail.end());
    struct refused {
        const char *name;
        int type;
        bytes attrs;
    } cases[] = {
        {"invoke with random attributes", UBUS_MSG_INVOKE, random_attrs},
        {"invoke whose last attribute overruns the body", UBUS_MSG_INVOKE, overlong},
        {"invoke with an object id of two bytes", UBUS_MSG_INVOKE, attr(UBUS_ATTR_OBJID, {1, 2})},
        {"lookup of a path without its terminator", UBUS_MSG_LOOKUP,
         attr(UBUS_ATTR_OBJPATH, {'a', 'b'})},
        {"add object with random attributes", UBUS_MSG_ADD_OBJECT, random_attrs},
    };
    raw_client c;
    ASSERT_TRUE(c.open(h.sock));
    uint16_t seq = 1;
    for (const auto &rc : cases) {
        SCOPED_TRACE(rc.name);
        ASSERT_TRUE(c.send_bytes(message(rc.type, seq, 0x7fffffff, rc.attrs)));
        bytes m;
        ASSERT_TRUE(c.read_msg(&m));
        EXPECT_EQ(m[1], UBUS_MSG_STATUS);
        EXPECT_EQ(status_of(m), UBUS_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(m[3], seq) << "the answer reuses the request's seq";
        // Each round uses two numbers, one for the request and one for the ping, hence the step of
        // 2; the five cases take 1 to 10.
        expect_ping(c, uint16_t(seq + 1));
        seq = uint16_t(seq + 2);
    }
    // A broken reply has nobody to be refused to: dropped, and the connection still works.
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_STATUS, 90, 0, random_attrs)));
    // The first message read here has to be the ping's DATA, so a status sent in answer to the
    // broken reply would make this fail.
    expect_ping(c, 91);
    EXPECT_NE(harness_read_log(&h).find("malformed"), std::string::npos);
}

TEST_F(BrokerInput, OddButWellFormedMessagesGetAnAnswer)
{
    raw_client c;
    ASSERT_TRUE(c.open(h.sock));
    bytes m;
    // unknown type: "invalid command", and the connection stays
    ASSERT_TRUE(c.send_bytes(message(42, 3, 0, {})));
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), UBUS_STATUS_INVALID_COMMAND);
    // INVOKE without a method, then to an object that does not exist
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_INVOKE, 4, 99, attr(UBUS_ATTR_OBJID, u32(99)))));
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(m[7], 99) << "the answer carries the caller's peer value";
    bytes inv = attr(UBUS_ATTR_OBJID, u32(0x7fffffff));
    bytes meth = attr(UBUS_ATTR_METHOD, str("x"));
    inv.insert(inv.end(), meth.begin(), meth.end());
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_INVOKE, 5, 0x7fffffff, inv)));
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), UBUS_STATUS_NOT_FOUND);
    // a reply for an object we do not own is dropped without an answer
    bytes st = attr(UBUS_ATTR_STATUS, u32(0));
    bytes oid = attr(UBUS_ATTR_OBJID, u32(0x7fffffff));
    st.insert(st.end(), oid.begin(), oid.end());
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_STATUS, 6, c.id, st)));
    // PING is echoed as DATA, then STATUS 0; also shows the reply above produced nothing
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_PING, 8, 0, attr(UBUS_ATTR_OBJPATH, str("p")))));
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(m[1], UBUS_MSG_DATA);
    EXPECT_EQ(m[3], 8);
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), 0);
    // an empty path and an anonymous object
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_LOOKUP, 9, 0, attr(UBUS_ATTR_OBJPATH, str("")))));
    // str("") is a lone terminator, so the path attribute is present but empty and is refused.
    // Leaving the attribute out, as seq 11 does below, asks for a listing instead.
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), UBUS_STATUS_INVALID_ARGUMENT);
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_ADD_OBJECT, 10, 0, {})));
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(m[1], UBUS_MSG_DATA);
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(status_of(m), 0);
    ASSERT_TRUE(c.send_bytes(message(UBUS_MSG_LOOKUP, 11, 0, {})));
    ASSERT_TRUE(c.read_msg(&m));
    EXPECT_EQ(m[1], UBUS_MSG_STATUS) << "anonymous objects are never listed";
    EXPECT_EQ(status_of(m), UBUS_STATUS_OK);
}

TEST_F(BrokerInput, MessageOfExactlyTheLimitIsAccepted)
{
    raw_client c;
    ASSERT_TRUE(c.open(h.sock));
    bytes inv = attr(UBUS_ATTR_OBJID, u32(0x7fffffff));
    bytes meth = attr(UBUS_ATTR_METHOD, str("x"));
    inv.insert(inv.end(), meth.begin(), meth.end());
    // The two fours are the headers of the body container and of the filler attribute. With 16
    // bytes in inv the filler is the limit minus 24, and the body length comes to 4 + 16 + 4 +
    // fill, exactly the limit. The filler must need no padding, or the size check below would
    // fail.
    size_t fill = UBUS_MAX_MSGLEN - 4 - inv.size() - 4;
    bytes pad = attr(UBUS_ATTR_USER + 50, bytes(fill, 'x'));
    inv.insert(inv.end(), pad.begin(), pad.end());
    bytes m = message(UBUS_MSG_INVOKE, 1, 0x7fffffff, inv);
    ASSERT_EQ(m.size(), 8 + size_t(UBUS_MAX_MSGLEN));
    ASSERT_TRUE(c.send_bytes(m));
    bytes r;
    ASSERT_TRUE(c.read_msg(&r));
    // NOT_FOUND means that the message passed the size and attribute checks and got as far as the
    // object lookup, in spite of the filler attribute.
    EXPECT_EQ(status_of(r), UBUS_STATUS_NOT_FOUND);

    raw_client big;
    ASSERT_TRUE(big.open(h.sock));
    pad = attr(UBUS_ATTR_USER + 50, bytes(fill + 4, 'x'));
    // Takes the old filler off again, its 4-byte header plus fill bytes, and leaves the id and
    // method. The new one is four bytes longer, the smallest step that padded attributes allow.
    inv.resize(inv.size() - (fill + 4));
    inv.insert(inv.end(), pad.begin(), pad.end());
    // The broker hangs up after the header, so the rest of the write may fail.
    big.send_bytes(message(UBUS_MSG_INVOKE, 1, 0x7fffffff, inv));
    EXPECT_TRUE(big.closed_by_peer());
    expect_serving();
}

// The checks the library applies to every message it receives.
TEST(MessageChecks, BlobmsgValidity)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "s", "x");
    blobmsg_add_u32(&b, "n", 1);
    void *t = blobmsg_open_table(&b, "t");
    void *a = blobmsg_open_array(&b, "a");
    blobmsg_add_u8(&b, nullptr, 1);
    blobmsg_close_array(&b, a);
    blobmsg_close_table(&b, t);
    EXPECT_TRUE(ubus_blobmsg_valid(blob_data(b.head), blob_len(b.head), false));
    EXPECT_TRUE(ubus_blobmsg_valid(nullptr, 0, false)) << "empty is fine";

    bytes raw(static_cast<uint8_t *>(blob_data(b.head)),
              static_cast<uint8_t *>(blob_data(b.head)) + blob_len(b.head));
    struct mutation {
        const char *name;
        size_t at;
        uint8_t value;
    };
    // first attribute: 8300000a 0001 73 00 | 78 00
    const mutation muts[] = {
        {"not extended", 0, 0x03},
        {"name longer than the attribute", 5, 0x40},
        {"string loses its terminator", 9, 'y'},
        {"unknown type", 0, 0x8f},
    };
    // Each change is made to a fresh copy, so exactly one byte is wrong. For example, 0x40 at
    // offset 5 makes the name 64 bytes long inside an attribute of 10.
    for (const auto &m : muts) {
        bytes v = raw;
        v[m.at] = m.value;
        EXPECT_FALSE(ubus_blobmsg_valid(v.data(), v.size(), false)) << m.name;
    }
    // The table is the last attribute, so its length now reaches two bytes past the end.
    bytes cut(raw.begin(), raw.end() - 2);
    EXPECT_FALSE(ubus_blobmsg_valid(cut.data(), cut.size(), false)) << "cut short";

    // nesting deeper than any sane message
    blob_buf_init(&b, 0);
    std::vector<void *> cookies;
    // All 100 levels are properly opened and closed, so the depth is what gets the message
    // refused. Tables have to be closed innermost first, hence the loop that counts down.
    for (int i = 0; i < 100; i++)
        cookies.push_back(blobmsg_open_table(&b, "t"));
    for (int i = 99; i >= 0; i--)
        blobmsg_close_table(&b, cookies[i]);
    EXPECT_FALSE(ubus_blobmsg_valid(blob_data(b.head), blob_len(b.head), false));
    blob_buf_free(&b);
}

} // namespace
