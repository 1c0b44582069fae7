// bench_bus_client SOCKET APP COUNT: times COUNT synchronous calls each of
//   list      quarnd.ostrel "list"
//   getstats  quarnd.ostrel "getstats" for APP (passed on to APP's own object)
//   trivial   APP's own "reload", straight through the broker
// over one in-process bus connection, and prints p50/p99/max in microseconds per kind.
// bench_bus_client SOCKET - COUNT: the "list" calls alone.
// bench_bus_client SOCKET startup: waits for quarnd.ostrel to be published (looking every
//   millisecond) and prints the milliseconds from then to the answer of the first "list".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubus.h>
#include <libubox/blobmsg.h>
}

namespace
{

struct blob_buf g_buf;
int g_replies;

long long now_us()
{
    struct timespec t {
    };
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void count_reply(struct ubus_request *, int, struct blob_attr *)
{
    ++g_replies;
}

int time_calls(struct ubus_context *ctx, const char *kind, uint32_t id, const char *method,
               struct blob_attr *msg, int count)
{
    std::vector<long long> us;
    us.reserve(static_cast<size_t>(count));
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        long long t0 = now_us();
        int ret = ubus_invoke(ctx, id, method, msg, count_reply, nullptr, 5000);
        us.push_back(now_us() - t0);
        if (ret != 0)
            ++failures;
    }
    std::sort(us.begin(), us.end());
    size_t n = us.size();
    std::printf("%-9s calls %d  p50 %lld us  p99 %lld us  max %lld us  failures %d\n", kind, count,
                us[n / 2], us[std::min(n - 1, n * 99 / 100)], us[n - 1], failures);
    return failures;
}

} // namespace

int first_list(const char *socket)
{
    struct ubus_context *ctx = nullptr;
    uint32_t daemon = 0;
    for (int i = 0; i < 60000 && daemon == 0; ++i) {
        if (ctx == nullptr)
            ctx = ubus_connect(socket);
        if (ctx == nullptr || ubus_lookup_id(ctx, "quarnd.ostrel", &daemon) != 0)
            daemon = 0;
        if (daemon == 0)
            usleep(1000);
    }
    if (daemon == 0) {
        std::fprintf(stderr, "quarnd.ostrel not published\n");
        return 1;
    }
    long long t0 = now_us();
    int ret = ubus_invoke(ctx, daemon, "list", nullptr, count_reply, nullptr, 30000);
    long long t1 = now_us();
    std::printf("first list %d reply %d after %lld ms\n", ret, g_replies, (t1 - t0) / 1000);
    ubus_free(ctx);
    return ret == 0 && g_replies == 1 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[2], "startup") == 0)
        return first_list(argv[1]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKET APP|- COUNT | SOCKET startup\n", argv[0]);
        return 2;
    }
    int count = std::atoi(argv[3]);
    struct ubus_context *ctx = ubus_connect(argv[1]);
    if (ctx == nullptr) {
        std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
        return 1;
    }
    uint32_t daemon = 0, app = 0;
    bool list_only = std::strcmp(argv[2], "-") == 0;
    if (ubus_lookup_id(ctx, "quarnd.ostrel", &daemon) != 0 || daemon == 0 ||
        (!list_only && (ubus_lookup_id(ctx, argv[2], &app) != 0 || app == 0))) {
        std::fprintf(stderr, "objects not found\n");
        return 1;
    }
    blob_buf_init(&g_buf, 0);
    blobmsg_add_string(&g_buf, "appname", argv[2]);
    int failures = time_calls(ctx, "list", daemon, "list", nullptr, count);
    if (list_only) {
        ubus_free(ctx);
        return failures == 0 ? 0 : 1;
    }
    failures += time_calls(ctx, "getstats", daemon, "getstats", g_buf.head, count);
    failures += time_calls(ctx, "trivial", app, "reload", nullptr, count);
    blob_buf_free(&g_buf);
    ubus_free(ctx);
    return failures == 0 ? 0 : 1;
}
