// The bus library against a real broker and a test object in other processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>

extern "C" {
#include <libubus.h>
}

#include "bus_harness.h"

namespace
{

// One message buffer serves the helpers and the tests. Each blob_buf_init throws away what was
// there, so a message has to be sent before call, send_n or a test starts the next one.
struct blob_buf b;

// Each test gets its own broker, a process publishing test.obj and test.other, and a client
// connection, so ids and subscriptions never carry over from one test to the next.
class Bus : public ::testing::Test
{
  protected:
    bus_harness h;
    // A test that kills this process itself sets the field back to -1, so that TearDown does not
    // hand the old pid to harness_kill again.
    pid_t obj = -1;
    struct ubus_context *ctx = nullptr;

    // The order matters: the object process and the client both need a listening broker. A failed
    // ASSERT here skips the test body, but gtest still runs TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(harness_start(&h)) << harness_read_log(&h);
        obj = harness_start_object(&h, "test.obj", "test.other");
        ASSERT_GT(obj, 0);
        ctx = ubus_connect(h.sock.c_str());
        ASSERT_NE(ctx, nullptr);
    }
    // The client and the object process leave before the broker is checked, so a broker that dies
    // while handling their departure also fails the test. uloop_done comes last because the event
    // loop is shared by the whole process and some tests register their connection with it.
    void TearDown() override
    {
        ubus_free(ctx);
        harness_kill(obj);
        EXPECT_TRUE(h.broker < 0 || harness_broker_alive(&h)) << harness_read_log(&h);
        harness_stop(&h);
        uloop_done();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // lookup marks the test as failed, returns 0 and lets the test go on.
    uint32_t id_of(const char *path)
    {
        uint32_t id = 0;
        EXPECT_EQ(ubus_lookup_id(ctx, path, &id), 0) << path;
        return id;
    }
};

// Three parallel lists: collect appends one entry to each per data message, so the same index in
// all three describes the same message.
struct replies {
    std::vector<std::string> json;
    std::vector<int> types;
    std::vector<unsigned int> ids;
};

// Data callback that needs req->priv to point to a replies. It flattens a message to text in
// attribute order: n=5 and code=0 become "n=5;code=0;". An attribute that is neither a string nor
// a 32-bit integer keeps its name with an empty value.
void collect(struct ubus_request *req, int type, struct blob_attr *msg)
{
    auto *r = static_cast<replies *>(req->priv);
    r->types.push_back(type);
    r->ids.push_back(blob_id(msg));
    struct blob_attr *cur;
    size_t rem;
    std::string s;
    blob_for_each_attr(cur, msg, rem)
    {
        s += blobmsg_name(cur);
        s += "=";
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            s += blobmsg_get_string(cur);
        else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
            s += std::to_string(int32_t(blobmsg_get_u32(cur)));
        s += ";";
    }
    r->json.push_back(s);
}

// Builds a message of 32-bit integers in the order given, invokes the method and blocks until its
// status or the timeout. By then collect has stored any data in r, and the return value is the
// status. Without ints an empty message is sent, not a null one.
int call(struct ubus_context *ctx, uint32_t id, const char *method, replies *r, int timeout,
         std::initializer_list<std::pair<const char *, int>> ints = {})
{
    blob_buf_init(&b, 0);
    for (auto &kv : ints)
        blobmsg_add_u32(&b, kv.first, kv.second);
    return ubus_invoke(ctx, id, method, b.head, collect, r, timeout);
}

TEST_F(Bus, ConnectGetsAClientIdAndFailsWithoutBroker)
{
    EXPECT_GT(ctx->local_id, 1u);
    EXPECT_GE(ctx->sock.fd, 0);
    EXPECT_EQ(ubus_connect((h.dir + "/none.sock").c_str()), nullptr);
    // With no path the default socket under $GATEWAY_ROOT is used; nothing listens there.
    EXPECT_EQ(ubus_connect(nullptr), nullptr);
}

// Gathers what a lookup reports. The methods of all matched objects go into one list and type_id
// keeps only the last object's value, so both are meaningful only when a single object matches.
struct seen {
    std::vector<std::string> paths;
    std::vector<std::string> methods;
    uint32_t type_id = 0;
};

// Runs once per matched object. The signature holds one table per method, whose entries map an
// argument name to its blobmsg type number. An echo method with a string s and integers n and code
// gives "echo:s=3:n=5:code=5", and a method without arguments gives just its name.
void on_object(struct ubus_context *, struct ubus_object_data *o, void *priv)
{
    auto *s = static_cast<seen *>(priv);
    s->paths.push_back(o->path);
    s->type_id = o->type_id;
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, o->signature, rem)
    {
        std::string m = blobmsg_name(cur);
        struct blob_attr *arg;
        size_t r2;
        blobmsg_for_each_attr(arg, cur, r2)
        {
            m += std::string(":") + blobmsg_name(arg) + "=" + std::to_string(blobmsg_get_u32(arg));
        }
        s->methods.push_back(m);
    }
}

TEST_F(Bus, LookupExactPrefixAllAndMissing)
{
    // Each lookup gets its own collector because on_object only appends; a shared one would mix
    // the results of different patterns.
    seen all, prefix, exact, none;
    EXPECT_EQ(ubus_lookup(ctx, nullptr, on_object, &all), 0);
    EXPECT_EQ(all.paths, (std::vector<std::string>{"test.obj", "test.other"}));
    EXPECT_EQ(ubus_lookup(ctx, "test.ot*", on_object, &prefix), 0);
    EXPECT_EQ(prefix.paths, (std::vector<std::string>{"test.other"}));
    EXPECT_EQ(ubus_lookup(ctx, "test.obj", on_object, &exact), 0);
    ASSERT_EQ(exact.paths.size(), 1u);
    EXPECT_NE(exact.type_id, 0u);
    ASSERT_GE(exact.methods.size(), 2u);
    EXPECT_EQ(exact.methods[0], "echo:s=3:n=5:code=5");
    EXPECT_EQ(exact.methods[1], "defer:ms=5:code=5");
    EXPECT_EQ(ubus_lookup(ctx, "test.nothing", on_object, &none), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_lookup(ctx, "", on_object, &none), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(none.paths.empty());

    // The odd starting value shows that a failed lookup leaves the output alone; with 0 an
    // overwrite could go unnoticed.
    uint32_t id = 12345;
    EXPECT_EQ(ubus_lookup_id(ctx, "test.nothing", &id), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(id, 12345u);
    // Ids below UBUS_SYSTEM_OBJECT_MAX are reserved for the broker's own objects, so a published
    // object has to lie at or above it.
    EXPECT_GE(id_of("test.obj"), uint32_t(UBUS_SYSTEM_OBJECT_MAX));
}

TEST_F(Bus, InvokeDeliversDataThenStatus)
{
    uint32_t id = id_of("test.obj");
    replies r;
    EXPECT_EQ(call(ctx, id, "echo", &r, 2000, {{"n", 5}, {"code", 0}}), 0);
    // ASSERT rather than EXPECT, because the lines below index element 0 and would read past the
    // end of an empty list.
    ASSERT_EQ(r.json.size(), 1u);
    EXPECT_EQ(r.json[0], "n=5;code=0;");
    EXPECT_EQ(r.types[0], UBUS_MSG_DATA);
    EXPECT_EQ(r.ids[0], unsigned(UBUS_ATTR_DATA));

    replies two, none;
    EXPECT_EQ(call(ctx, id, "twice", &two, 2000), 0);
    EXPECT_EQ(two.json, (std::vector<std::string>{"n=1;", "n=2;"}));
    // A null message is accepted as a call without arguments, and a method that sends no data
    // still completes with its status.
    EXPECT_EQ(ubus_invoke(ctx, id, "silent", nullptr, collect, &none, 2000), 0);
    EXPECT_TRUE(none.json.empty());
}

TEST_F(Bus, StatusCodesReachTheCaller)
{
    uint32_t id = id_of("test.obj");
    // The list goes beyond the named status codes: 77 and -1 have to come back unchanged. The -1
    // travels as 0xffffffff in the message and is expected as a negative status.
    for (int code : {1, 2, 4, 6, 9, 13, 77, -1}) {
        replies r;
        EXPECT_EQ(call(ctx, id, "echo", &r, 2000, {{"code", code}}), code);
        EXPECT_EQ(r.json.size(), 1u) << "data before a failing status, code " << code;
    }
    // A fresh collector for the refused calls, so the final check proves that none of them
    // delivered data.
    replies r;
    EXPECT_EQ(call(ctx, id, "nosuch", &r, 2000), UBUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(call(ctx, 0x7fffffff, "echo", &r, 2000), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(call(ctx, UBUS_SYSTEM_OBJECT_EVENT, "send", &r, 2000), UBUS_STATUS_INVALID_ARGUMENT)
        << "an event without a name";
    // The broker answers for its system objects itself, and they differ on an unknown method: the
    // event object reports an invalid command, the monitor object a missing method.
    EXPECT_EQ(call(ctx, UBUS_SYSTEM_OBJECT_EVENT, "nosuch", &r, 2000),
              UBUS_STATUS_INVALID_COMMAND);
    EXPECT_EQ(call(ctx, UBUS_SYSTEM_OBJECT_MONITOR, "nosuch", &r, 2000),
              UBUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_TRUE(r.json.empty());
}

TEST_F(Bus, DeferredReplyAndTimeout)
{
    uint32_t id = id_of("test.obj");
    replies r;
    // The handler's own return value (77) is ignored once deferred.
    EXPECT_EQ(call(ctx, id, "defer", &r, 2000, {{"ms", 200}}), 0);
    EXPECT_EQ(r.json, (std::vector<std::string>{"deferred=done;"}));
    replies late;
    EXPECT_EQ(call(ctx, id, "defer", &late, 50, {{"ms", 300}}), UBUS_STATUS_TIMEOUT);
    EXPECT_TRUE(late.json.empty());
    // The late answer of the timed-out call arrives meanwhile and must be ignored.
    replies next;
    // The earlier call gave up after 50 ms of a 300 ms delay, so its answer comes about 250 ms
    // into this 400 ms one. Status 5 and exactly one data entry show that the stale answer was not
    // taken for this call's.
    EXPECT_EQ(call(ctx, id, "defer", &next, 3000, {{"ms", 400}, {"code", 5}}), 5);
    EXPECT_EQ(next.json, (std::vector<std::string>{"deferred=done;"}));
    // timeout 0 waits for as long as it takes
    replies forever;
    EXPECT_EQ(call(ctx, id, "defer", &forever, 0, {{"ms", 100}}), 0);
}

// Outcome of an asynchronous request. A status still at -1 after the loop has ended means the
// completion callback did not run.
struct async_state {
    int status = -1;
    int data = 0;
};

void async_data(struct ubus_request *req, int, struct blob_attr *)
{
    static_cast<async_state *>(req->priv)->data++;
}

// Ends the loop as well as storing the status; without that uloop_run would go on until the guard
// timer fires.
void async_done(struct ubus_request *req, int ret)
{
    static_cast<async_state *>(req->priv)->status = ret;
    uloop_end();
}

TEST_F(Bus, AsyncInvokeCompletesFromTheLoop)
{
    uint32_t id = id_of("test.obj");
    ubus_add_uloop(ctx);
    struct ubus_request req;
    async_state st;
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "ms", 50);
    blobmsg_add_u32(&b, "code", 3);
    ASSERT_EQ(ubus_invoke_async(ctx, id, "defer", b.head, &req), 0);
    // The callbacks and priv are set after ubus_invoke_async because starting a request clears the
    // structure. No reply is lost in between, since the connection is read only once the loop
    // runs.
    req.data_cb = async_data;
    req.complete_cb = async_done;
    req.priv = &st;
    ubus_complete_request_async(ctx, &req);
    // If the completion never comes, this timer ends the loop after five seconds, so the checks
    // below fail instead of the test hanging.
    struct uloop_timeout guard = {};
    guard.cb = [](struct uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&guard, 5000);
    uloop_run();
    // The timer lives on this stack frame, so it must be out of the loop's list before the
    // function returns.
    uloop_timeout_cancel(&guard);
    EXPECT_EQ(st.status, 3);
    EXPECT_EQ(st.data, 1);
}

// Global because the test and the handler share no other state; a test that checks it sets it to 0
// first.
int g_hits;
int hit(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
        struct blob_attr *)
{
    g_hits++;
    return 0;
}
const struct ubus_method mine_methods[] = {UBUS_METHOD_NOARG("hit", hit)};
// Shared by every object from make_mine. Publishing stores the broker's type id here, and later
// objects then send only that id. Tests reset it to 0 before their first publish, because an id
// from the previous test's broker means nothing to a new one.
struct ubus_object_type mine_type = UBUS_OBJECT_TYPE("test.mine", mine_methods);

// Returns an unpublished object by value. Publish the caller's copy and leave it in place, since
// the library links to it by address. Only the name pointer is stored, so the string must outlive
// the object.
struct ubus_object make_mine(const char *name)
{
    struct ubus_object o = {};
    o.name = name;
    o.type = &mine_type;
    o.methods = mine_methods;
    o.n_methods = ARRAY_SIZE(mine_methods);
    return o;
}

// Calls for our objects that arrive while we wait for an answer are held until the wait is
// over: the relayed call cannot reach us in time, and runs afterwards.
TEST_F(Bus, CallsDuringASynchronousWaitAreQueued)
{
    struct ubus_object mine = make_mine("test.mine");
    mine_type.id = 0;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    g_hits = 0;
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "path", "test.mine");
    blobmsg_add_string(&b, "method", "hit");
    // The relayed call gets 300 ms, well inside the 5000 ms of the outer call, so the inner wait
    // is the one that runs out.
    blobmsg_add_u32(&b, "timeout", 300);
    EXPECT_EQ(ubus_invoke(ctx, id_of("test.obj"), "relay", b.head, nullptr, nullptr, 5000),
              UBUS_STATUS_TIMEOUT);
    // Not registered with uloop: the queued call ran at the end of the outer call.
    EXPECT_EQ(g_hits, 1);
    // A nested call from inside a handler to another process's object works.
    pid_t third = harness_start_object(&h, "test.third");
    ASSERT_GT(third, 0);
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "path", "test.third");
    blobmsg_add_string(&b, "method", "silent");
    EXPECT_EQ(ubus_invoke(ctx, id_of("test.obj"), "relay", b.head, nullptr, nullptr, 5000), 0);
    harness_kill(third);
}

TEST_F(Bus, PublishDuplicateRemoveAndOwnerLeaving)
{
    struct ubus_object mine = make_mine("test.mine");
    struct ubus_object dup = make_mine("test.obj");
    mine_type.id = 0;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    EXPECT_GE(mine.id, uint32_t(UBUS_SYSTEM_OBJECT_MAX));
    EXPECT_NE(mine_type.id, 0u);
    EXPECT_EQ(id_of("test.mine"), mine.id);
    // The name already belongs to the object process. The refusal comes while mine_type is in use,
    // and the steps below still rely on that type being valid.
    EXPECT_EQ(ubus_add_object(ctx, &dup), UBUS_STATUS_INVALID_ARGUMENT);
    // A second object of an announced type sends only the type id and is still listed
    // with the signature.
    struct ubus_object again = make_mine("test.mine2");
    ASSERT_EQ(ubus_add_object(ctx, &again), 0);
    seen s;
    EXPECT_EQ(ubus_lookup(ctx, "test.mine2", on_object, &s), 0);
    EXPECT_EQ(s.methods, (std::vector<std::string>{"hit"}));
    EXPECT_EQ(ubus_remove_object(ctx, &mine), 0);
    EXPECT_EQ(mine.id, 0u);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "test.mine", &id), UBUS_STATUS_NOT_FOUND);
    // Both objects share mine_type, so its id is checked only after this second removal, when no
    // object uses the type any more.
    EXPECT_EQ(ubus_remove_object(ctx, &again), 0);
    EXPECT_EQ(mine_type.id, 0u) << "the last user took the type with it";

    harness_kill(obj);
    obj = -1;
    EXPECT_EQ(ubus_lookup_id(ctx, "test.obj", &id), UBUS_STATUS_NOT_FOUND);
}

// Counts losses rather than setting a flag, so that a second report of the same loss would show
// up.
int g_lost;
void on_lost(struct ubus_context *)
{
    g_lost++;
}

TEST_F(Bus, BrokerGoingAwayFailsRequestsAndReconnectRepublishes)
{
    struct ubus_object mine = make_mine("test.mine");
    mine_type.id = 0;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    uint32_t id = id_of("test.obj");
    ubus_add_uloop(ctx);
    g_lost = 0;
    ctx->connection_lost = on_lost;
    struct ubus_request req;
    async_state st;
    blob_buf_init(&b, 0);
    // The answer is due only after five seconds, so the request is still open when the broker is
    // killed and its completion has to come from the lost connection.
    blobmsg_add_u32(&b, "ms", 5000);
    ASSERT_EQ(ubus_invoke_async(ctx, id, "defer", b.head, &req), 0);
    req.complete_cb = [](struct ubus_request *r, int ret) {
        static_cast<async_state *>(r->priv)->status = ret;
    };
    req.priv = &st;
    ubus_complete_request_async(ctx, &req);
    harness_kill_broker(&h);
    // Up to 100 slices of 50 ms, about five seconds in all, ending as soon as the loss is
    // reported. Short slices are needed because on_lost does not end the loop itself.
    for (int i = 0; i < 100 && !g_lost; i++)
        uloop_run_timeout(50);
    // The dead socket leaves the loop, so the loss is reported once.
    for (int i = 0; i < 3; i++)
        uloop_run_timeout(20);
    EXPECT_EQ(g_lost, 1);
    EXPECT_FALSE(ctx->sock.registered);
    EXPECT_EQ(st.status, UBUS_STATUS_TIMEOUT);
    EXPECT_TRUE(ctx->sock.eof);
    EXPECT_EQ(ubus_invoke(ctx, id, "silent", nullptr, nullptr, nullptr, 100),
              UBUS_STATUS_INVALID_ARGUMENT)
        << "a request on a lost connection fails as a failed send";

    ASSERT_TRUE(harness_start_broker(&h));
    // Reconnecting publishes mine again and writes the new id into the same structure, so the old
    // one has to be saved first.
    uint32_t old = mine.id;
    EXPECT_EQ(ubus_reconnect(ctx, h.sock.c_str()), 0);
    EXPECT_NE(mine.id, 0u);
    EXPECT_NE(mine.id, old);
    EXPECT_EQ(id_of("test.mine"), mine.id);
    EXPECT_EQ(ubus_invoke(ctx, mine.id, "hit", nullptr, nullptr, nullptr, 100), UBUS_STATUS_TIMEOUT)
        << "our own object answers only from the loop";
}

// Without access lists only root may publish, call and see objects. The probe runs as
// nobody and reports each refusal that did not happen as a bit of its exit status.
TEST_F(Bus, CallerThatIsNotRootIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to nobody";
    // The id is looked up here and passed as text because the probe, running as nobody, is not
    // supposed to find the object by name. It needs the id to try the call at all.
    std::string id = std::to_string(id_of("test.obj"));
    std::string dir = harness_copy_for_nobody(&h);
    std::string libs = "LD_LIBRARY_PATH=" + dir;
    std::string prog = dir + "/bus_testobj";
    // setpriv drops the user, the group and the extra groups first, then env sets the library path
    // for the program. The array only points into libs, prog, id and h.sock, so those strings must
    // live until harness_run returns.
    const char *argv[] = {"setpriv",      "--reuid=65534", "--regid=65534",  "--clear-groups",
                          "env",          libs.c_str(),    prog.c_str(),     "-s",
                          h.sock.c_str(), "-p",            id.c_str(),       nullptr};
    // The bits add up: an exit status of 3 would mean that both the publish and the call went
    // through.
    EXPECT_EQ(harness_run(argv), 0) << "bit 1 publish, 2 call, 4 lookup hidden, 8 missing";
}

// The handler is embedded so that on_event can get from the handler pointer back to this
// structure. It must not move while the handler is registered.
struct heard {
    struct ubus_event_handler ev;
    std::vector<std::string> events; // "name path n"
};

void on_event(struct ubus_context *, struct ubus_event_handler *ev, const char *type,
              struct blob_attr *msg)
{
    static const struct blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING},
                                                {"n", BLOBMSG_TYPE_INT32}};
    struct blob_attr *tb[2];
    // Attributes the policy does not name are skipped, and a missing one leaves a null entry in
    // tb. The event test.a with n=1 is stored as "test.a 1", one with a path as "ubus.object.add
    // test.mine", and one with neither as the bare name.
    blobmsg_parse(pol, 2, tb, blob_data(msg), (unsigned int)blob_len(msg));
    std::string e = type;
    if (tb[0])
        e += std::string(" ") + blobmsg_get_string(tb[0]);
    if (tb[1])
        e += " " + std::to_string(blobmsg_get_u32(tb[1]));
    container_of(ev, struct heard, ev)->events.push_back(e);
}

// Serves the listener's connection for ms milliseconds.
void pump(struct ubus_context *c, int ms)
{
    // Makes ms / 10 passes, so 300 gives 30 and anything below 10 does nothing. The full time is
    // always spent, which gives an unwanted extra message the chance to show up.
    for (int i = 0; i < ms / 10; i++) {
        ubus_handle_event(c);
        usleep(10000);
    }
}

int send_n(struct ubus_context *c, const char *name, int n)
{
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "n", n);
    return ubus_send_event(c, name, b.head);
}

TEST_F(Bus, EventsReachEachMatchingListenerOnce)
{
    struct ubus_context *lc = ubus_connect(h.sock.c_str());
    ASSERT_NE(lc, nullptr);
    heard wide = {}, narrow = {}, objects = {};
    wide.ev.cb = narrow.ev.cb = objects.ev.cb = on_event;
    ASSERT_EQ(ubus_register_event_handler(lc, &wide.ev, "test.*"), 0);
    // The event test.a matches both patterns of this one handler, yet it is expected only once in
    // wide.events.
    ASSERT_EQ(ubus_register_event_handler(lc, &wide.ev, "test.a"), 0) << "a second pattern";
    ASSERT_EQ(ubus_register_event_handler(lc, &narrow.ev, "test.b"), 0);
    ASSERT_EQ(ubus_register_event_handler(lc, &objects.ev, "ubus.object.*"), 0);

    EXPECT_EQ(send_n(ctx, "test.a", 1), 0);
    EXPECT_EQ(send_n(ctx, "test.b", 2), 0);
    EXPECT_EQ(send_n(ctx, "other", 3), 0);
#ifdef GW_OWN_BUS
    // An event without data: this library takes it (the real one crashes on it).
    EXPECT_EQ(ubus_send_event(ctx, "test.c", nullptr), 0) << "no data";
#else
    blob_buf_init(&b, 0);
    EXPECT_EQ(ubus_send_event(ctx, "test.c", b.head), 0) << "empty data";
#endif
    // Clients may not send events under the broker's own prefix. The refused event must not reach
    // the listener either: the first entry expected in objects.events is the broker's own for
    // test.mine.
    EXPECT_EQ(send_n(ctx, "ubus.object.add", 4), UBUS_STATUS_PERMISSION_DENIED);
    struct ubus_object mine = make_mine("test.mine");
    mine_type.id = 0;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    ASSERT_EQ(ubus_remove_object(ctx, &mine), 0);
    pump(lc, 300);
    EXPECT_EQ(wide.events, (std::vector<std::string>{"test.a 1", "test.b 2", "test.c"}));
    EXPECT_EQ(narrow.events, (std::vector<std::string>{"test.b 2"}));
    EXPECT_EQ(objects.events, (std::vector<std::string>{"ubus.object.add test.mine",
                                                        "ubus.object.remove test.mine"}));

    // Unregistered: nothing more. An owner leaving announces each of its objects.
    EXPECT_EQ(ubus_unregister_event_handler(lc, &wide.ev), 0);
    EXPECT_EQ(send_n(ctx, "test.b", 5), 0);
    harness_kill(obj);
    obj = -1;
    pump(lc, 300);
    EXPECT_EQ(wide.events.size(), 3u);
    EXPECT_EQ(narrow.events.back(), "test.b 5");
    // Two entries from test.mine plus one removal each for test.obj and test.other, both owned by
    // the killed process. Only the event name, 18 characters long, is compared, which leaves the
    // order of the two objects open.
    EXPECT_EQ(objects.events.size(), 4u);
    EXPECT_EQ(objects.events[2].substr(0, 18), "ubus.object.remove");
    ubus_free(lc);
}

struct watcher {
    struct ubus_subscriber sub;
    std::vector<std::string> got; // "type n", or "gone" for a watched object that went away
    uint32_t gone_id = 0;
};

// The library passes the object inside the subscriber, which is itself inside the watcher, so it
// takes two container_of steps to get back. Without n in the message the entry ends in a space, as
// in "tock ". The returned 0 is the answer a waiting notifier would get.
int on_notification(struct ubus_context *, struct ubus_object *obj, struct ubus_request_data *,
                    const char *method, struct blob_attr *msg)
{
    auto *w = container_of(container_of(obj, struct ubus_subscriber, obj), struct watcher, sub);
    static const struct blobmsg_policy pol = {"n", BLOBMSG_TYPE_INT32};
    struct blob_attr *n;
    blobmsg_parse(&pol, 1, &n, blob_data(msg), (unsigned int)blob_len(msg));
    w->got.push_back(std::string(method) + " " + (n ? std::to_string(blobmsg_get_u32(n)) : ""));
    return 0;
}

void on_gone(struct ubus_context *, struct ubus_subscriber *sub, uint32_t id)
{
    auto *w = container_of(sub, struct watcher, sub);
    w->got.push_back("gone");
    w->gone_id = id;
}

// Goes up both when the first subscriber arrives and when the last one leaves; has_subscribers
// tells which of the two it was.
int g_watch_changes;
void on_watch_change(struct ubus_context *, struct ubus_object *)
{
    g_watch_changes++;
}

TEST_F(Bus, SubscribersGetNotificationsAndLearnOfTheTargetLeaving)
{
    struct ubus_context *lc = ubus_connect(h.sock.c_str());
    ASSERT_NE(lc, nullptr);
    watcher w;
    // The library's structure has no initialisers of its own, so it is cleared before the
    // callbacks are set; otherwise its other fields would hold stack garbage.
    w.sub = {};
    w.sub.cb = on_notification;
    w.sub.remove_cb = on_gone;
    ASSERT_EQ(ubus_register_subscriber(lc, &w.sub), 0);
    struct ubus_object mine = make_mine("test.mine");
    mine.subscribe_cb = on_watch_change;
    mine_type.id = 0;
    g_watch_changes = 0;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    EXPECT_EQ(ubus_subscribe(lc, &w.sub, 0x7fffffff), UBUS_STATUS_NOT_FOUND);
    ASSERT_EQ(ubus_subscribe(lc, &w.sub, mine.id), 0);
    // The owner learns of a subscriber through a message on its own connection, so ctx has to be
    // served before has_subscribers can change.
    pump(ctx, 100);
    EXPECT_TRUE(mine.has_subscribers);
    EXPECT_EQ(g_watch_changes, 1);

    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "n", 7);
    // A timeout of -1 sends the notification without waiting for answers, so lc can be served
    // afterwards from this same thread.
    EXPECT_EQ(ubus_notify(ctx, &mine, "tick", b.head, -1), 0);
    EXPECT_EQ(ubus_notify(ctx, &mine, "tock", nullptr, -1), 0);
    pump(lc, 200);
    EXPECT_EQ(w.got, (std::vector<std::string>{"tick 7", "tock "}));

    // The last watcher leaving is reported to the owner; the target leaving to the watcher.
    ASSERT_EQ(ubus_unsubscribe(lc, &w.sub, mine.id), 0);
    pump(ctx, 100);
    EXPECT_FALSE(mine.has_subscribers);
    EXPECT_EQ(g_watch_changes, 2);
    ASSERT_EQ(ubus_subscribe(lc, &w.sub, mine.id), 0);
    // Removing the object sets mine.id to 0, so the id is kept for comparison with what the
    // watcher is told.
    uint32_t mine_id = mine.id;
    ASSERT_EQ(ubus_remove_object(ctx, &mine), 0);
    pump(lc, 200);
    EXPECT_EQ(w.got.back(), "gone");
    EXPECT_EQ(w.gone_id, mine_id);
    ubus_free(lc);
}

struct notify_state {
    std::vector<std::string> answers; // "index status" per subscriber's answer
    int completions = 0;
    replies data;
};

// The index is the subscriber's slot in n->id. Slot 0 holds the notifying object's own id, so the
// first subscriber is 1, and its status 5 is stored as "1 5".
void on_answer(struct ubus_notify_request *n, int idx, int ret)
{
    auto *st = static_cast<notify_state *>(n->req.priv);
    st->answers.push_back(std::to_string(idx) + " " + std::to_string(ret));
}

// Runs once all answers are in. The status is 0 even though the subscriber answered 5, because
// that status goes to on_answer alone.
void on_all_answered(struct ubus_notify_request *n, int idx, int ret)
{
    auto *st = static_cast<notify_state *>(n->req.priv);
    st->completions++;
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(ret, 0);
    uloop_end();
}

// collect expects priv to be a replies, so the pointer is swapped for the call and put back
// afterwards. Without that the next callback would treat the replies as a notify_state.
void on_answer_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
    auto *st = static_cast<notify_state *>(req->priv);
    req->priv = &st->data;
    collect(req, type, msg);
    req->priv = st;
}

// A notification that waits collects every subscriber's answer (their statuses are their own:
// the notification itself succeeds); one that does not wait asks nobody, the broker included,
// so it returns at once even with a subscriber that never answers.
TEST_F(Bus, NotificationsCollectTheSubscribersAnswers)
{
    struct ubus_object mine = make_mine("test.mine");
    mine_type.id = 0;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "path", "test.mine");
    // Has the object process subscribe to test.mine. This must finish before the notification goes
    // out, or there would be no subscriber to answer it.
    ASSERT_EQ(ubus_invoke(ctx, id_of("test.obj"), "watch", b.head, nullptr, nullptr, 2000), 0);
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "code", 5);

    struct ubus_notify_request n;
    notify_state st;
    ASSERT_EQ(ubus_notify_async(ctx, &mine, "tick", b.head, &n), 0);
    n.status_cb = on_answer;
    n.complete_cb = on_all_answered;
    n.req.data_cb = on_answer_data;
    n.req.priv = &st;
    ubus_add_uloop(ctx);
    ubus_complete_request_async(ctx, &n.req);
    struct uloop_timeout guard = {};
    guard.cb = [](struct uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&guard, 5000);
    uloop_run();
    uloop_timeout_cancel(&guard);
    EXPECT_EQ(st.answers, (std::vector<std::string>{"1 5"}));
    EXPECT_EQ(st.completions, 1);
    EXPECT_EQ(st.data.json, (std::vector<std::string>{"heard=tick;"}));
    EXPECT_EQ(n.id[0], mine.id);
    EXPECT_NE(n.id[1], 0u);
    EXPECT_EQ(n.pending, 0u);
    EXPECT_EQ(ubus_notify(ctx, &mine, "tock", b.head, 2000), 0);

    // A second subscriber, in this process and so never answering while we wait.
    struct ubus_context *lc = ubus_connect(h.sock.c_str());
    ASSERT_NE(lc, nullptr);
    watcher w;
    w.sub = {};
    w.sub.cb = on_notification;
    ASSERT_EQ(ubus_register_subscriber(lc, &w.sub), 0);
    ASSERT_EQ(ubus_subscribe(lc, &w.sub, mine.id), 0);
    // Nothing serves lc while ctx waits in the same thread, so this subscriber cannot answer and
    // the full 300 ms run out.
    EXPECT_EQ(ubus_notify(ctx, &mine, "tock", nullptr, 300), UBUS_STATUS_TIMEOUT);
    // A notification without answers must not wait for one: a hang here ends the test.
    alarm(20);
    EXPECT_EQ(ubus_notify(ctx, &mine, "late", nullptr, -1), 0);
    EXPECT_EQ(ubus_invoke(ctx, id_of("test.obj"), "silent", nullptr, nullptr, nullptr, 2000), 0)
        << "the connection still works";
    alarm(0);
    pump(lc, 200);
    // The first entry shows that a notification still reaches its subscriber after the sender has
    // stopped waiting for the answer.
    EXPECT_EQ(w.got, (std::vector<std::string>{"tock ", "late "}));
    ubus_free(lc);
}

int g_auto_connects;
void on_auto_connect(struct ubus_context *)
{
    g_auto_connects++;
}

// Serves the loop until probe() holds or ms have passed.
template <typename F> bool serve_until(int ms, F probe)
{
    // Probes before each 50 ms slice, so a condition that already holds returns at once; 5000 ms
    // gives up to 100 slices. The probe after the loop catches a change made during the last one.
    for (int i = 0; i < ms / 50; i++) {
        if (probe())
            return true;
        uloop_run_timeout(50);
    }
    return probe();
}

// An automatic connection waits for a broker that is not there yet, and comes back, with its
// objects, to one that went away and started again; its callback runs for the first connection.
TEST_F(Bus, AutoConnectWaitsForTheBrokerAndComesBack)
{
    harness_kill_broker(&h);
    // Static, so that the timer and connection inside stay valid if a failed ASSERT leaves the
    // test before ubus_auto_shutdown. Clearing it below gives each run a fresh start.
    static struct ubus_auto_conn conn;
    conn = {};
    conn.path = h.sock.c_str();
    conn.cb = on_auto_connect;
    g_auto_connects = 0;
    ubus_auto_connect(&conn);
    EXPECT_EQ(g_auto_connects, 0);
    ASSERT_TRUE(harness_start_broker(&h));
    ASSERT_TRUE(serve_until(5000, [] { return g_auto_connects == 1; }));
    struct ubus_object mine = make_mine("test.mine");
    mine_type.id = 0;
    ASSERT_EQ(ubus_add_object(&conn.ctx, &mine), 0);

    harness_kill_broker(&h);
    ASSERT_TRUE(harness_start_broker(&h));
    // Asks over a separate connection, because conn.ctx is the one being restored. Each failed
    // lookup is followed by a slice of the loop, in which the automatic connection can make its
    // next attempt.
    struct ubus_context *other = ubus_connect(h.sock.c_str());
    ASSERT_NE(other, nullptr);
    uint32_t id = 0;
    EXPECT_TRUE(serve_until(5000, [&] { return ubus_lookup_id(other, "test.mine", &id) == 0; }))
        << "published again";
    // Publishing again updates mine.id in place, so the id the new broker reports has to match it.
    EXPECT_EQ(id, mine.id);
    EXPECT_EQ(g_auto_connects, 1);
    ubus_free(other);
    ubus_auto_shutdown(&conn);
}

TEST(UbusStrerror, KnownAndUnknownCodes)
{
    // The index is the status code, so the entries must stay in the numeric order of the codes.
    const char *want[] = {"Success",
                          "Invalid command",
                          "Invalid argument",
                          "Method not found",
                          "Not found",
                          "No response",
                          "Permission denied",
                          "Request timed out",
                          "Operation not supported",
                          "Unknown error",
                          "Connection failed",
                          "Out of memory",
                          "Parsing message data failed",
                          "System error"};
    for (int i = 0; i < int(ARRAY_SIZE(want)); i++)
        EXPECT_STREQ(ubus_strerror(i), want[i]);
    // The table covers 0 to 13, which makes 14 the first code without a text of its own.
    EXPECT_STREQ(ubus_strerror(14), "Unknown error: 14");
    const char *a = ubus_strerror(99);
    const char *c = ubus_strerror(-1);
    // The second call overwrites the text of the first, so a now reads -1 instead of 99. A caller
    // that wants to keep the text of an unknown code must copy it before the next such call.
    EXPECT_EQ(a, c) << "one shared buffer";
    EXPECT_STREQ(a, "Unknown error: -1");
}

} // namespace
