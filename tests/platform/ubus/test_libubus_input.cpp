// The bus library facing a broker that misbehaves: bad greetings, garbled or stray replies,
// broken framing, and calls for our objects with bad arguments. Nothing may crash; framing
// faults end the connection, garbled messages are skipped.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>

#include "wire.h"

namespace
{

// Plays the broker's side of the bus socket from a thread while the client library runs on the
// test thread. A test builds messages with the wire helpers, gives fake_broker a greeting and,
// where needed, a script, then connects to its path. The script reads the client's request, takes
// the sequence number from it and sends the prepared answer, and the test checks what the library
// made of it. Locals that a script captures by reference must be declared before the fake_broker,
// whose destructor joins the thread.
bytes hello(uint32_t id)
{
    return message(UBUS_MSG_HELLO, 0, id, {});
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Accepts one client, greets it, then runs the script on the connection.
struct fake_broker {
    std::string dir;
    std::string path;
    int lfd = -1;
    std::thread th;

    bool start(const bytes &greeting, std::function<void(int)> script)
    {
        char tmpl[] = "/tmp/gwfake.XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir = tmpl;
        path = dir + "/s";
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
        if (bind(lfd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) < 0 ||
            listen(lfd, 4) < 0)
            return false;
        // Greeting and script are copied into the thread, but the object itself is used through
        // `this`, so it must stay in place until join() returns. The thread serves one client, and
        // the close after the script is what that client sees as a hang-up.
        th = std::thread([this, greeting, script] {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            wire_send(fd, greeting);
            if (script)
                script(fd);
            close(fd);
        });
        return true;
    }
    // Shutting down the listening socket wakes an accept that no client ever reached, for example
    // after a failed assertion; without it the join could block for good.
    void join()
    {
        if (lfd >= 0)
            shutdown(lfd, SHUT_RDWR);
        if (th.joinable())
            th.join();
    }
    ~fake_broker()
    {
        // The thread uses lfd, so it has to finish before the descriptor is closed. The socket
        // file goes before its directory, because rmdir takes only an empty one.
        join();
        if (lfd >= 0)
            close(lfd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(LibraryInput, BadGreetingsFailTheConnect)
{
    bytes v1 = hello(5000);
    v1[0] = 1;
    bytes cut = hello(5000);
    cut.resize(8);
    const struct {
        const char *name;
        bytes greeting;
    } cases[] = {
        {"not a HELLO", message(UBUS_MSG_STATUS, 0, 5000, {})},
        {"client id 1", hello(1)},
        {"version 1", v1},
        {"cut short", cut},
        {"length over the limit", {0, 0, 0, 0, 0, 0, 0x13, 0x88, 0, 0x20, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_broker fb;
        ASSERT_TRUE(fb.start(c.greeting, nullptr));
        struct ubus_context *ctx = ubus_connect(fb.path.c_str());
        EXPECT_EQ(ctx, nullptr);
        ubus_free(ctx);
    }
    // The control case: an unaltered HELLO with id 5000 connects even though the broker closes
    // right after it, so the refusals above come from the bytes each case changed.
    fake_broker fb;
    ASSERT_TRUE(fb.start(hello(5000), nullptr));
    struct ubus_context *ctx = ubus_connect(fb.path.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->local_id, 5000u);
    ubus_free(ctx);
}

// Replies to the first request (a lookup, seq 1, peer 0), built from its seq.
typedef std::function<bytes(uint16_t seq)> answer_fn;

bytes status_msg(uint16_t seq, uint32_t peer, uint32_t status)
{
    return message(UBUS_MSG_STATUS, seq, peer, attr(UBUS_ATTR_STATUS, u32(status)));
}

TEST(LibraryInput, GarbledRepliesAreSkippedBrokenFramingEndsTheConnection)
{
    const struct {
        const char *name;
        answer_fn answer;
        bool hang_up;
        int want;
        uint32_t want_id;
    } cases[] = {
        {"object id of two bytes, skipped",
         [](uint16_t s) {
             return cat({message(UBUS_MSG_DATA, s, 0, attr(UBUS_ATTR_OBJID, {1, 2})),
                         status_msg(s, 0, 0)});
         },
         false, 0, 0},
        {"answer for another request, ignored",
         [](uint16_t s) {
             // The request has seq 1, so the first two messages carry seq 2. Taking them for the
             // answer would give id 0x999 and status 9; the expected result is the 4 from the last
             // message, with the id untouched.
             return cat(
                 {message(UBUS_MSG_DATA, uint16_t(s + 1), 0, attr(UBUS_ATTR_OBJID, u32(0x999))),
                  status_msg(uint16_t(s + 1), 0, 9), status_msg(s, 0, 4)});
         },
         false, 4, 0},
        {"version 1, skipped",
         [](uint16_t s) {
             // If this message were taken, the lookup would end with 9 before the id arrives.
             // Getting 0 and 0x777 shows that it was passed over and the two behind it were read.
             bytes m = status_msg(s, 0, 9);
             m[0] = 1;
             return cat({m, message(UBUS_MSG_DATA, s, 0, attr(UBUS_ATTR_OBJID, u32(0x777))),
                         status_msg(s, 0, 0)});
         },
         false, 0, 0x777},
        {"attribute overrunning the body, skipped",
         [](uint16_t s) {
             // The attribute claims 40 bytes where the body holds 4, while the message's own
             // length is right, so the start of the next message can still be found.
             bytes bad = message(UBUS_MSG_STATUS, s, 0, u32((UBUS_ATTR_STATUS << 24) | 40));
             return cat({bad, status_msg(s, 0, 0)});
         },
         false, 0, 0},
        {"length over the limit",
         [](uint16_t s) {
             bytes m = status_msg(s, 0, 0);
             // Byte 9 is the top byte of the 24-bit body length, so 12 becomes 0x20000c, about 2
             // MiB.
             m[9] = 0x20;
             return m;
         },
         false, UBUS_STATUS_CONNECTION_FAILED, 0},
        {"body cut short, then gone",
         [](uint16_t s) {
             bytes m = status_msg(s, 0, 0);
             m.resize(m.size() - 3);
             return m;
         },
         true, UBUS_STATUS_CONNECTION_FAILED, 0},
        {"gone without an answer", [](uint16_t) { return bytes(); }, true,
         UBUS_STATUS_CONNECTION_FAILED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_broker fb;
        bool hang_up = c.hang_up;
        answer_fn answer = c.answer;
        ASSERT_TRUE(fb.start(hello(5000), [answer, hang_up](int fd) {
            bytes req;
            if (!wire_read_msg(fd, &req))
                return;
            wire_send(fd, answer(wire_seq(req)));
            if (hang_up)
                return;
            // Keep the connection until the client is done with it.
            wire_read_msg(fd, &req, 5000);
        }));
        struct ubus_context *ctx = ubus_connect(fb.path.c_str());
        ASSERT_NE(ctx, nullptr);
        uint32_t id = 0;
        EXPECT_EQ(ubus_lookup_id(ctx, "x", &id), c.want);
        EXPECT_EQ(id, c.want_id);
        // Freeing the context while fb is still alive closes the client's socket. That ends the
        // script's last read at once, and the join in fb's destructor need not wait out the 5000
        // ms.
        ubus_free(ctx);
    }
}

int g_data_calls;
void count_data(struct ubus_request *, int, struct blob_attr *)
{
    g_data_calls++;
}

TEST(LibraryInput, DataThatIsNotBlobmsgNeverReachesTheCallback)
{
    // a string attribute whose terminator is missing
    bytes junk = {0x83, 0, 0, 0x0a, 0, 1, 's', 0, 'x', 'y', 0, 0};
    // The length 0x0a covers bytes 0 to 9, so the last byte that counts is the one after 'x': zero
    // here, 'y' in junk. The two bytes behind it are padding.
    bytes good = {0x83, 0, 0, 0x0a, 0, 1, 's', 0, 'x', 0, 0, 0};
    fake_broker fb;
    ASSERT_TRUE(fb.start(hello(5000), [&](int fd) {
        for (const bytes *payload : {&junk, &good}) {
            bytes req;
            if (!wire_read_msg(fd, &req))
                return;
            uint16_t s = wire_seq(req);
            uint32_t p = wire_peer(req);
            bytes body = cat({attr(UBUS_ATTR_OBJID, u32(p)), attr(UBUS_ATTR_DATA, *payload)});
            wire_send(fd, cat({message(UBUS_MSG_DATA, s, p, body), status_msg(s, p, 0)}));
        }
    }));
    struct ubus_context *ctx = ubus_connect(fb.path.c_str());
    ASSERT_NE(ctx, nullptr);
    g_data_calls = 0;
    // The STATUS behind the junk is intact, so the call succeeds and only its data is withheld.
    // The second call, with good data, shows that the callback does run and that the connection
    // survived the bad message.
    EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, count_data, nullptr, 2000), 0);
    EXPECT_EQ(g_data_calls, 0);
    EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, count_data, nullptr, 2000), 0);
    EXPECT_EQ(g_data_calls, 1);
    ubus_free(ctx);
}

int g_handled;
int handler(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
            struct blob_attr *)
{
    g_handled++;
    return 0;
}
const struct ubus_method methods[] = {UBUS_METHOD_NOARG("hit", handler)};
struct ubus_object_type type = UBUS_OBJECT_TYPE("fake.obj", methods);

// Incoming calls are checked before any handler runs; each answer is a STATUS.
TEST(LibraryInput, CallsForOurObjectAreCheckedBeforeTheHandler)
{
    const uint32_t oid = 0x5000;
    bytes bad_data = {0x83, 0, 0, 0x0a, 0, 1, 's', 0, 'x', 'y', 0, 0};
    // A DATA attribute with an empty payload is accepted as a call without arguments, whereas a
    // message that lacks the attribute is refused; the second case and the good call differ in
    // just that.
    const struct {
        const char *name;
        bytes attrs;
        int want;
    } calls[] = {
        {"arguments that are not blobmsg",
         cat({attr(UBUS_ATTR_OBJID, u32(oid)), attr(UBUS_ATTR_METHOD, str("hit")),
              attr(UBUS_ATTR_DATA, bad_data)}),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"no arguments at all",
         cat({attr(UBUS_ATTR_OBJID, u32(oid)), attr(UBUS_ATTR_METHOD, str("hit"))}),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"no method", cat({attr(UBUS_ATTR_OBJID, u32(oid)), attr(UBUS_ATTR_DATA, {})}),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"unknown method",
         cat({attr(UBUS_ATTR_OBJID, u32(oid)), attr(UBUS_ATTR_METHOD, str("miss")),
              attr(UBUS_ATTR_DATA, {})}),
         UBUS_STATUS_METHOD_NOT_FOUND},
        {"unknown object",
         cat({attr(UBUS_ATTR_OBJID, u32(oid + 1)), attr(UBUS_ATTR_METHOD, str("hit")),
              attr(UBUS_ATTR_DATA, {})}),
         UBUS_STATUS_NOT_FOUND},
        {"a good call",
         cat({attr(UBUS_ATTR_OBJID, u32(oid)), attr(UBUS_ATTR_METHOD, str("hit")),
              attr(UBUS_ATTR_DATA, {})}),
         UBUS_STATUS_OK},
    };
    // Filled by the broker's thread and read only after join(), so it needs no lock.
    std::vector<int> got;
    fake_broker fb;
    ASSERT_TRUE(fb.start(hello(5000), [&](int fd) {
        bytes req;
        if (!wire_read_msg(fd, &req))
            return;
        uint16_t s = wire_seq(req);
        wire_send(fd, cat({message(UBUS_MSG_DATA, s, 0, attr(UBUS_ATTR_OBJID, u32(oid))),
                           status_msg(s, 0, 0)}));
        uint16_t seq = 100;
        for (const auto &c : calls) {
            wire_send(fd, message(UBUS_MSG_INVOKE, seq, 0xabc, c.attrs));
            bytes reply;
            if (!wire_read_msg(fd, &reply))
                return;
            // -100 marks a reply with the wrong seq or peer and cannot be mistaken for the -1 of
            // status_of or a status expected here.
            got.push_back(wire_seq(reply) == seq && wire_peer(reply) == 0xabc ? status_of(reply)
                                                                              : -100);
            seq++;
        }
    }));
    struct ubus_context *ctx = ubus_connect(fb.path.c_str());
    ASSERT_NE(ctx, nullptr);
    struct ubus_object obj = {};
    obj.name = "fake.obj";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = ARRAY_SIZE(methods);
    ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
    EXPECT_EQ(obj.id, oid);
    g_handled = 0;
    // The script sends a call only after reading the reply to the one before, so the calls arrive
    // one by one. End of file stops the loop early, and the size check on got then reports the
    // missing replies.
    for (size_t i = 0; i < ARRAY_SIZE(calls) && !ctx->sock.eof; i++) {
        struct pollfd pf = {ctx->sock.fd, POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 5000), 1);
        ubus_handle_event(ctx);
    }
    ubus_free(ctx);
    fb.join();
    ASSERT_EQ(got.size(), ARRAY_SIZE(calls));
    for (size_t i = 0; i < ARRAY_SIZE(calls); i++)
        EXPECT_EQ(got[i], calls[i].want) << calls[i].name;
    EXPECT_EQ(g_handled, 1);
}

} // namespace
