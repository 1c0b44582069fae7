// A bus object for tests: bus_testobj [-s SOCKET] [PATH...] publishes each PATH (default
// "test.obj") and prints "ready" once all are on the bus.
// -e PATH also publishes PATH as an object without methods.
// bus_testobj [-s SOCKET] -p OBJID instead probes, as a caller that is not root, that it is
// refused; each refusal that did not happen sets a bit of the exit status.
//   echo {s, n, code}       replies with its arguments, returns code
//   defer {ms, code}        replies {"deferred":"done"} ms (200) later, then completes with code
//   silent                  no reply, status 0
//   empty                   one empty reply
//   twice                   two replies {"n":1} and {"n":2}
//   whoami                  replies the caller's user and group
//   relay {path, method, timeout}  calls path.method from inside the handler, returns its status
//   types {...}             one argument of every type, for signatures
//   notify {type, n}        notifies the object's subscribers of type ("tick") with {"n":n},
//                           replies {"watched":true|false}
//   watch {path}            subscribes to path; each notification from it is answered with a
//                           reply {"heard":type} and the status in the notification's "code"
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <list>

extern "C" {
#include <libubus.h>
}

namespace
{

struct ubus_context *g_ctx;
struct blob_buf g_b;
volatile sig_atomic_t g_stop;

// The loop's own handler is not used: uloop_run forgets a stop requested just before it starts,
// and a test may stop the object right after "ready".
void on_stop(int)
{
    g_stop = 1;
}

enum { E_S, E_N, E_CODE, __E_MAX };
const struct blobmsg_policy echo_policy[__E_MAX] = {
    {"s", BLOBMSG_TYPE_STRING}, {"n", BLOBMSG_TYPE_INT32}, {"code", BLOBMSG_TYPE_INT32}};

enum { D_MS, D_CODE, __D_MAX };
const struct blobmsg_policy defer_policy[__D_MAX] = {{"ms", BLOBMSG_TYPE_INT32},
                                                     {"code", BLOBMSG_TYPE_INT32}};

enum { R_PATH, R_METHOD, R_TIMEOUT, __R_MAX };
const struct blobmsg_policy relay_policy[__R_MAX] = {{"path", BLOBMSG_TYPE_STRING},
                                                     {"method", BLOBMSG_TYPE_STRING},
                                                     {"timeout", BLOBMSG_TYPE_INT32}};

enum { N_TYPE, N_N, __N_MAX };
const struct blobmsg_policy notify_policy[__N_MAX] = {{"type", BLOBMSG_TYPE_STRING},
                                                      {"n", BLOBMSG_TYPE_INT32}};

const struct blobmsg_policy watch_policy[] = {{"path", BLOBMSG_TYPE_STRING}};

const struct blobmsg_policy types_policy[] = {
    {"b", BLOBMSG_TYPE_BOOL},   {"i", BLOBMSG_TYPE_INT32}, {"s", BLOBMSG_TYPE_STRING},
    {"a", BLOBMSG_TYPE_ARRAY},  {"t", BLOBMSG_TYPE_TABLE}, {"l", BLOBMSG_TYPE_INT64},
    {"d", BLOBMSG_TYPE_DOUBLE},
};

struct deferred {
    struct uloop_timeout t;
    struct ubus_request_data req;
    int code;
};

// Everything allocated stays reachable from here until exit.
std::list<deferred> g_deferred;
std::list<struct ubus_object_type> g_types;
std::list<struct ubus_object> g_objects;

int echo(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
         const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[__E_MAX];
    blobmsg_parse(echo_policy, __E_MAX, tb, blob_data(msg), blob_len(msg));
    blob_buf_init(&g_b, 0);
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, msg, rem) blobmsg_add_blob(&g_b, cur);
    ubus_send_reply(ctx, req, g_b.head);
    return tb[E_CODE] ? int(blobmsg_get_u32(tb[E_CODE])) : 0;
}

void deferred_done(struct uloop_timeout *t)
{
    auto *d = container_of(t, struct deferred, t);
    blob_buf_init(&g_b, 0);
    blobmsg_add_string(&g_b, "deferred", "done");
    ubus_send_reply(g_ctx, &d->req, g_b.head);
    ubus_complete_deferred_request(g_ctx, &d->req, d->code);
    g_deferred.remove_if([d](const deferred &e) { return &e == d; });
}

int defer(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
          const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[__D_MAX];
    blobmsg_parse(defer_policy, __D_MAX, tb, blob_data(msg), blob_len(msg));
    g_deferred.emplace_back();
    deferred *d = &g_deferred.back();
    d->code = tb[D_CODE] ? int(blobmsg_get_u32(tb[D_CODE])) : 0;
    d->t.cb = deferred_done;
    ubus_defer_request(ctx, req, &d->req);
    uloop_timeout_set(&d->t, tb[D_MS] ? int(blobmsg_get_u32(tb[D_MS])) : 200);
    // Ignored: the status comes with the completion.
    return 77;
}

int silent(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
           struct blob_attr *)
{
    return 0;
}

int empty(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
          const char *, struct blob_attr *)
{
    blob_buf_init(&g_b, 0);
    ubus_send_reply(ctx, req, g_b.head);
    return 0;
}

int twice(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
          const char *, struct blob_attr *)
{
    for (int n = 1; n <= 2; n++) {
        blob_buf_init(&g_b, 0);
        blobmsg_add_u32(&g_b, "n", n);
        ubus_send_reply(ctx, req, g_b.head);
    }
    return 0;
}

int whoami(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
           const char *, struct blob_attr *)
{
    blob_buf_init(&g_b, 0);
    blobmsg_add_string(&g_b, "user", req->acl.user ? req->acl.user : "");
    blobmsg_add_string(&g_b, "group", req->acl.group ? req->acl.group : "");
    blobmsg_add_string(&g_b, "object", obj->name);
    ubus_send_reply(ctx, req, g_b.head);
    return 0;
}

int relay(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *, const char *,
          struct blob_attr *msg)
{
    struct blob_attr *tb[__R_MAX];
    blobmsg_parse(relay_policy, __R_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[R_PATH] || !tb[R_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, blobmsg_get_string(tb[R_PATH]), &id);
    if (ret)
        return ret;
    int timeout = tb[R_TIMEOUT] ? int(blobmsg_get_u32(tb[R_TIMEOUT])) : 1000;
    return ubus_invoke(ctx, id, blobmsg_get_string(tb[R_METHOD]), nullptr, nullptr, nullptr,
                       timeout);
}

int notify(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
           const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[__N_MAX];
    blobmsg_parse(notify_policy, __N_MAX, tb, blob_data(msg), blob_len(msg));
    blob_buf_init(&g_b, 0);
    blobmsg_add_u32(&g_b, "n", tb[N_N] ? blobmsg_get_u32(tb[N_N]) : 0);
    int ret =
        ubus_notify(ctx, obj, tb[N_TYPE] ? blobmsg_get_string(tb[N_TYPE]) : "tick", g_b.head, -1);
    blob_buf_init(&g_b, 0);
    blobmsg_add_u8(&g_b, "watched", obj->has_subscribers);
    ubus_send_reply(ctx, req, g_b.head);
    return ret;
}

int heard(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
          const char *method, struct blob_attr *msg)
{
    static const struct blobmsg_policy code_policy = {"code", BLOBMSG_TYPE_INT32};
    struct blob_attr *code;
    blobmsg_parse(&code_policy, 1, &code, blob_data(msg), blob_len(msg));
    blob_buf_init(&g_b, 0);
    blobmsg_add_string(&g_b, "heard", method);
    ubus_send_reply(ctx, req, g_b.head);
    return code ? int(blobmsg_get_u32(code)) : 0;
}

int watch(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *,
          const char *, struct blob_attr *msg)
{
    static struct ubus_subscriber sub;
    struct blob_attr *path;
    blobmsg_parse(watch_policy, 1, &path, blob_data(msg), blob_len(msg));
    uint32_t id = 0;
    if (!path || ubus_lookup_id(ctx, blobmsg_get_string(path), &id))
        return UBUS_STATUS_NOT_FOUND;
    if (!sub.obj.id) {
        sub.cb = heard;
        int ret = ubus_register_subscriber(ctx, &sub);
        if (ret)
            return ret;
    }
    return ubus_subscribe(ctx, &sub, id);
}

const struct ubus_method methods[] = {
    UBUS_METHOD("echo", echo, echo_policy),
    UBUS_METHOD("defer", defer, defer_policy),
    UBUS_METHOD_NOARG("silent", silent),
    UBUS_METHOD_NOARG("empty", empty),
    UBUS_METHOD_NOARG("twice", twice),
    UBUS_METHOD_NOARG("whoami", whoami),
    UBUS_METHOD("relay", relay, relay_policy),
    UBUS_METHOD_MASK("types", silent, types_policy, 0),
    UBUS_METHOD("notify", notify, notify_policy),
    UBUS_METHOD("watch", watch, watch_policy),
};

// The refusals a caller without root must meet.
int probe(struct ubus_context *ctx, uint32_t target)
{
    int code = 0;
    static struct ubus_object_type type = UBUS_OBJECT_TYPE("test.nobody", methods);
    struct ubus_object obj = {};
    obj.name = "test.nobody";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = ARRAY_SIZE(methods);
    if (ubus_add_object(ctx, &obj) != UBUS_STATUS_INVALID_ARGUMENT)
        code |= 1;
    if (ubus_invoke(ctx, target, "silent", nullptr, nullptr, nullptr, 2000) !=
        UBUS_STATUS_PERMISSION_DENIED)
        code |= 2;
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, "test.obj", &id) != 0 || id != 0)
        code |= 4;
    if (ubus_lookup_id(ctx, "test.nothing", &id) != UBUS_STATUS_NOT_FOUND)
        code |= 8;
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    const char *sock = nullptr;
    const char *target = nullptr;
    int ch;
    const char *bare = nullptr;
    while ((ch = getopt(argc, argv, "e:p:s:")) != -1) {
        if (ch == 's')
            sock = optarg;
        else if (ch == 'p')
            target = optarg;
        else if (ch == 'e')
            bare = optarg;
        else
            return 2;
    }
    const char *defaults[] = {"test.obj"};
    int n = argc - optind;
    char **paths = n > 0 ? argv + optind : const_cast<char **>(defaults);
    if (n == 0)
        n = 1;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    g_ctx = ubus_connect(sock);
    if (!g_ctx) {
        fprintf(stderr, "Failed to connect to ubus\n");
        return 1;
    }
    if (target) {
        int code = probe(g_ctx, uint32_t(strtoul(target, nullptr, 0)));
        ubus_free(g_ctx);
        return code;
    }
    ubus_add_uloop(g_ctx);
    for (int i = 0; i < n; i++) {
        g_types.push_back(UBUS_OBJECT_TYPE(paths[i], methods));
        struct ubus_object_type *type = &g_types.back();
        g_objects.emplace_back();
        struct ubus_object *obj = &g_objects.back();
        obj->name = paths[i];
        obj->type = type;
        obj->methods = methods;
        obj->n_methods = ARRAY_SIZE(methods);
        int ret = ubus_add_object(g_ctx, obj);
        if (ret) {
            fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
            return 1;
        }
    }
    static struct ubus_object_type bare_type = {"bare", 0, nullptr, 0};
    static struct ubus_object bare_obj = {};
    bare_obj.name = bare;
    bare_obj.type = &bare_type;
    if (bare && ubus_add_object(g_ctx, &bare_obj)) {
        fprintf(stderr, "Failed to add object %s\n", bare);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    // A signal ends the wait (no SA_RESTART); the time limit covers one that came just before.
    while (!g_stop)
        uloop_run_timeout(1000);
    ubus_free(g_ctx);
    uloop_done();
    blob_buf_free(&g_b);
    return 0;
}
