// ubus [-s SOCKET] [-t SECONDS] [-S] [-v] list [PATH] | call PATH METHOD [JSON]
// Output and exit codes follow the bus client that gateway scripts are written against.
#include "ubus_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace
{

// An exit code of 254, the one a wrong command line gives.
constexpr int kUsage = -2;

bool g_simple;
bool g_verbose;
// The failure was already reported in full.
bool g_reported;
int g_timeout = 30;

int usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -S:\t\t\tUse simplified output (for scripts)\n"
            " -v:\t\t\tMore verbose output\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n"
            "\n",
            prog);
    return kUsage;
}

const char *type_name(void *priv, struct blob_attr *attr)
{
    (void)priv;
    if (blobmsg_type(attr) != BLOBMSG_TYPE_INT32)
        return nullptr;
    switch (blobmsg_get_u32(attr)) {
    case BLOBMSG_TYPE_INT8:
        return "\"Boolean\"";
    case BLOBMSG_TYPE_INT32:
        return "\"Integer\"";
    case BLOBMSG_TYPE_STRING:
        return "\"String\"";
    case BLOBMSG_TYPE_ARRAY:
        return "\"Array\"";
    case BLOBMSG_TYPE_TABLE:
        return "\"Table\"";
    default:
        return "\"(unknown)\"";
    }
}

void print_object(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
    (void)ctx;
    (void)priv;
    if (!g_verbose) {
        printf("%s\n", obj->path);
        return;
    }
    printf("'%s' @%08x\n", obj->path, obj->id);
    if (!obj->signature)
        return;
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, obj->signature, rem)
    {
        char *s = blobmsg_format_json_with_cb(cur, false, type_name, nullptr, -1);
        if (s)
            printf("\t%s\n", s);
        free(s);
    }
}

void print_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)req;
    (void)type;
    char *s = blobmsg_format_json_indent(msg, true, g_simple ? -1 : 0);
    if (s)
        printf("%s\n", s);
    free(s);
}

int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
    if (argc > 1)
        return kUsage;
    return ubus_lookup(ctx, argc ? argv[0] : nullptr, print_object, nullptr);
}

// A terminal gets the short form from main; scripts get the whole command repeated.
int call_failed(int status, int argc, char **argv)
{
    if (g_simple || isatty(STDERR_FILENO))
        return status;
    fprintf(stderr, "Command failed: ubus call ");
    for (int i = 0; i < argc; i++)
        fprintf(stderr, "%s ", argv[i]);
    fprintf(stderr, "(%s)\n", ubus_strerror(status));
    g_reported = true;
    return -status;
}

int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
    static struct blob_buf b;
    if (argc < 2 || argc > 3)
        return kUsage;
    blob_buf_init(&b, 0);
    if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2]))
        return call_failed(UBUS_STATUS_PARSE_ERROR, argc, argv);
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, argv[0], &id);
    if (ret)
        return ret;
    // A lookup can succeed without naming the object when it is hidden from us.
    if (!id)
        return UBUS_STATUS_NOT_FOUND;
    ret = ubus_invoke(ctx, id, argv[1], b.head, print_data, nullptr, g_timeout * 1000);
    blob_buf_free(&b);
    return ret ? call_failed(ret, argc, argv) : 0;
}

struct command {
    const char *name;
    int (*run)(struct ubus_context *ctx, int argc, char **argv);
};

const struct command commands[] = {
    {"list", cmd_list},
    {"call", cmd_call},
};

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0];
    const char *sock = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "+s:t:Sv")) != -1) {
        switch (ch) {
        case 's':
            sock = optarg;
            break;
        case 't':
            g_timeout = atoi(optarg);
            break;
        case 'S':
            g_simple = true;
            break;
        case 'v':
            g_verbose = true;
            break;
        default:
            return usage(prog);
        }
    }
    argc -= optind;
    argv += optind;
    const struct command *cmd = nullptr;
    for (const auto &c : commands) {
        if (argc > 0 && !strcmp(argv[0], c.name))
            cmd = &c;
    }
    if (!cmd)
        return usage(prog);
    struct ubus_context *ctx = ubus_connect(sock);
    if (!ctx) {
        if (!g_simple)
            fprintf(stderr, "Failed to connect to ubus\n");
        return -1;
    }
    int ret = cmd->run(ctx, argc - 1, argv + 1);
    // A negative status negated above must not be reported a second time as a positive one.
    if (ret > 0 && !g_simple && !g_reported)
        fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
    else if (ret == kUsage)
        usage(prog);
    ubus_free(ctx);
    return ret;
}
