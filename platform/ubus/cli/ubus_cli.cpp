// ubus [-s SOCKET] [-t SECONDS] [-S] [-v] COMMAND [ARGUMENTS]: list, call, listen, send,
// wait_for, subscribe, monitor. Output and exit codes follow the bus client that gateway scripts
// are written against; options may also follow the command.
#include "ubus_cli.h"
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

// Set by -S: listings shrink to bare paths, replies print on one line, and most error text on
// stderr is dropped, so a script has to rely on the exit code.
bool g_simple;
bool g_verbose;
// In seconds, while the bus and loop calls take milliseconds, hence the factor of 1000 at each
// use. call and wait_for apply this default even without -t.
int g_timeout = 30;
// listen runs until killed unless -t was given.
bool g_timeout_set;

// Returns the exit code of a command line that names no command or an unknown option.
int usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -S:\t\t\tUse simplified output (for scripts)\n"
            " -v:\t\t\tMore verbose output\n"
            " -m <type>:\t\t(for monitor): include a specific message type\n"
            "\t\t\t(can be used more than once)\n"
            " -M <r|t>\t\t(for monitor): only capture received or transmitted traffic\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n"
            " - subscribe <path> [<path>...]\tSubscribe to object(s) notifications\n"
            " - listen [<path>...]\t\t\tListen for events\n"
            " - send <type> [<message>]\t\tSend an event\n"
            " - wait_for <object> [<object>...]\tWait for multiple objects to appear on ubus\n"
            " - monitor\t\t\t\tMonitor ubus traffic\n"
            "\n",
            prog);
    // This value becomes the exit code only where main returns it directly. When a command
    // returned kUsage, main drops it and exits with 254.
    return 1;
}

// Formatter callback for object signatures, where an argument's type is stored as an INT32 holding
// a blobmsg type number. The returned text goes into the JSON as it stands, so it carries its own
// quotes. nullptr leaves any other attribute to the normal formatting.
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
    // -S wins over -v, so scripts get one bare path per line whatever else is set.
    if (!g_verbose || g_simple) {
        printf("%s\n", obj->path);
        return;
    }
    // The id is padded to eight hex digits: id 0x1a prints as @0000001a.
    printf("'%s' @%08x\n", obj->path, obj->id);
    if (!obj->signature)
        return;
    struct blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, obj->signature, rem)
    {
        // Passing false formats the attribute together with its own name, giving "method":{...};
        // the indent of -1 keeps each method on a single line.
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
    // Indent 0 starts the multi-line layout at the left margin, and -1 puts the whole reply on one
    // line.
    char *s = blobmsg_format_json_indent(msg, true, g_simple ? -1 : 0);
    if (s)
        printf("%s\n", s);
    free(s);
}

int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
    if (argc > 1)
        return kUsage;
    // Without an argument the null path asks for every object; print_object runs once per object
    // found.
    return ubus_lookup(ctx, argc ? argv[0] : nullptr, print_object, nullptr);
}

// A terminal gets the short form from main; scripts get the whole command repeated.
int call_failed(int status, int argc, char **argv)
{
    // The positive status goes back unchanged, and main prints the short message unless -S was
    // given.
    if (g_simple || isatty(STDERR_FILENO))
        return status;
    fprintf(stderr, "Command failed: ubus call ");
    for (int i = 0; i < argc; i++)
        fprintf(stderr, "%s ", argv[i]);
    fprintf(stderr, "(%s)\n", ubus_strerror(status));
    // A negative status comes out positive, and main reports it once more as a status.
    return -status;
}

int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
    // Static storage starts zeroed, which blob_buf_init needs on first use.
    static struct blob_buf b;
    if (argc < 2 || argc > 3)
        return kUsage;
    // Done even without a message argument, so that b.head is a valid empty table for the call.
    blob_buf_init(&b, 0);
    if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2]))
        return call_failed(UBUS_STATUS_PARSE_ERROR, argc, argv);
    uint32_t id = 0;
    // A failed lookup returns its status directly instead of going through call_failed, so main
    // prints the short form even in a script.
    int ret = ubus_lookup_id(ctx, argv[0], &id);
    if (ret)
        return ret;
    // A lookup succeeds without naming an object that is hidden from us: the call then goes
    // to no object (id 0), and the broker answers it as one that does not exist.
    ret = ubus_invoke(ctx, id, argv[1], b.head, print_data, nullptr, g_timeout * 1000);
    // The buffer can go only after the invoke, which sends from b.head.
    blob_buf_free(&b);
    return ret ? call_failed(ret, argc, argv) : 0;
}

// One line per event or notification: { "type": {...} }
void print_named(const char *type, struct blob_attr *msg)
{
    char *s = blobmsg_format_json(msg, true);
    printf("{ \"%s\": %s }\n", type, s ? s : "{}");
    // Output to a pipe is block buffered, so without the flush a reader would not see an event
    // until much later.
    fflush(stdout);
    free(s);
}

void print_event(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *type,
                 struct blob_attr *msg)
{
    (void)ctx;
    (void)ev;
    print_named(type, msg);
}

int print_notification(struct ubus_context *ctx, struct ubus_object *obj,
                       struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
    (void)ctx;
    (void)obj;
    (void)req;
    print_named(method, msg);
    // The return value is the status of this handler call; 0 reports success to the notifier.
    return 0;
}

void end_loop(struct uloop_timeout *t)
{
    (void)t;
    uloop_end();
}


int cmd_listen(struct ubus_context *ctx, int argc, char **argv)
{
    static struct ubus_event_handler listener;
    listener.cb = print_event;
    const char *pattern = "*";
    int ret = 0;
    // With no arguments the loop runs once for "*". It stops at the first failure, leaving pattern
    // on the one that was refused for the message below.
    for (int i = 0; i < (argc ? argc : 1) && !ret; i++) {
        pattern = argc ? argv[i] : "*";
        ret = ubus_register_event_handler(ctx, &listener, pattern);
    }
    if (ret) {
        if (!g_simple)
            fprintf(stderr, "Error while registering for event '%s': %s\n", pattern,
                    ubus_strerror(ret));
        // Negative because the error has been printed here already: main reports only positive
        // values.
        return -1;
    }
    // -1 means no deadline. With -t 5 the loop ends after 5000 ms, and that still counts as
    // success.
    cli_run_loop(ctx, g_timeout_set ? g_timeout * 1000 : -1);
    return 0;
}

int cmd_send(struct ubus_context *ctx, int argc, char **argv)
{
    static struct blob_buf b;
    if (argc < 1 || argc > 2)
        return kUsage;
    blob_buf_init(&b, 0);
    if (argc == 2 && !blobmsg_add_json_from_string(&b, argv[1]))
        return UBUS_STATUS_PARSE_ERROR;
    return ubus_send_event(ctx, argv[0], b.head);
}

// The objects wait_for still waits for.
struct awaited {
    // object_added gets a pointer to this member and recovers the enclosing struct from it.
    struct ubus_event_handler ev;
    // Equals the number of non-null entries in paths; strike changes both together.
    int left;
    // Points into main's argv, whose entries are set to null as their objects appear.
    char **paths;
    int n;
};

void strike(struct awaited *w, const char *path)
{
    // No early exit, so duplicates are struck together: for "wait_for a a" one call takes left
    // from 2 to 0. The null check keeps an object that is announced again from being counted
    // twice.
    for (int i = 0; i < w->n; i++) {
        if (w->paths[i] && !strcmp(w->paths[i], path)) {
            w->paths[i] = nullptr;
            w->left--;
        }
    }
}

void object_added(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *type,
                  struct blob_attr *msg)
{
    (void)ctx;
    (void)type;
    static const struct blobmsg_policy path_policy = {"path", BLOBMSG_TYPE_STRING};
    struct blob_attr *path;
    auto *w = container_of(ev, struct awaited, ev);
    // path becomes null if the event has no "path" string, and such an event strikes nothing.
    blobmsg_parse(&path_policy, 1, &path, blob_data(msg), (unsigned int)blob_len(msg));
    if (path)
        strike(w, blobmsg_get_string(path));
    if (!w->left)
        uloop_end();
}

int cmd_wait_for(struct ubus_context *ctx, int argc, char **argv)
{
    static struct awaited w;
    if (argc < 1)
        return kUsage;
    w.ev.cb = object_added;
    w.paths = argv;
    w.n = w.left = argc;
    // Listen first, then look: an object that appears in between is not missed.
    int ret = ubus_register_event_handler(ctx, &w.ev, "ubus.object.add");
    if (ret)
        return ret;
    for (int i = 0; i < argc; i++) {
        uint32_t id = 0;
        // An entry may already be null if an earlier duplicate struck it. The id is tested too,
        // because a lookup can succeed and still leave it 0 for a hidden object.
        if (w.paths[i] && !ubus_lookup_id(ctx, w.paths[i], &id) && id)
            strike(&w, w.paths[i]);
    }
    // Skipped when everything is present already; otherwise no further event might come to end the
    // loop before the deadline.
    if (w.left)
        cli_run_loop(ctx, g_timeout * 1000);
    // Judged by what is left rather than by why the loop ended.
    return w.left ? UBUS_STATUS_TIMEOUT : 0;
}

int cmd_subscribe(struct ubus_context *ctx, int argc, char **argv)
{
    static struct ubus_subscriber sub;
    if (argc < 1) {
        if (!g_simple)
            fprintf(stderr, "You need to specify an object to subscribe to\n");
        return -1;
    }
    sub.cb = print_notification;
    int ret = ubus_register_subscriber(ctx, &sub);
    for (int i = 0; i < argc && !ret; i++) {
        uint32_t id = 0;
        ret = ubus_lookup_id(ctx, argv[i], &id);
        // A lookup that succeeds with id 0 found nothing that can be watched, so it is turned into
        // an error.
        if (!ret)
            ret = id ? ubus_subscribe(ctx, &sub, id) : UBUS_STATUS_NOT_FOUND;
        if (ret && !g_simple)
            fprintf(stderr, "Error while registering for event '%s': %s\n", argv[i],
                    ubus_strerror(ret));
    }
    if (ret)
        return -1;
    cli_run_loop(ctx, g_timeout_set ? g_timeout * 1000 : -1);
    return 0;
}

struct command {
    const char *name;
    // argc and argv leave out the command name. Returns 0 for success, a positive bus status for
    // main to print, or kUsage for wrong arguments.
    int (*run)(struct ubus_context *ctx, int argc, char **argv);
};

const struct command commands[] = {
    {"list", cmd_list},       {"call", cmd_call},         {"listen", cmd_listen},
    {"send", cmd_send},       {"wait_for", cmd_wait_for}, {"subscribe", cmd_subscribe},
    {"monitor", cli_monitor},
};

} // namespace

void cli_run_loop(struct ubus_context *ctx, int ms)
{
    // Static, since uloop links the timer into its own list while it is pending.
    static struct uloop_timeout deadline;
    deadline.cb = end_loop;
    ubus_add_uloop(ctx);
    // With ms of 0 the deadline expires at once, unlike ubus_invoke, where 0 waits forever.
    if (ms >= 0)
        uloop_timeout_set(&deadline, ms);
    uloop_run();
    // If something else ended the loop, the timer is still queued and has to be taken out.
    uloop_timeout_cancel(&deadline);
}

int main(int argc, char **argv)
{
    const char *prog = argv[0];
    const char *sock = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "s:t:Svm:M:")) != -1) {
        switch (ch) {
        case 's':
            sock = optarg;
            break;
        case 't':
            g_timeout = atoi(optarg);
            // Tells an explicit "-t 30" from the default of 30, which listen and subscribe treat
            // as no limit.
            g_timeout_set = true;
            break;
        case 'S':
            g_simple = true;
            break;
        case 'v':
            g_verbose = true;
            break;
        case 'm':
            if (!cli_monitor_type(optarg))
                return usage(prog);
            break;
        case 'M':
            if (!cli_monitor_direction(optarg))
                return usage(prog);
            break;
        default:
            return usage(prog);
        }
    }
    // From here argv[0] is the command name, which is why prog was saved earlier.
    argc -= optind;
    argv += optind;
    if (argc < 1)
        return usage(prog);
    // The bus is reached before the command is looked at.
    struct ubus_context *ctx = ubus_connect(sock);
    if (!ctx) {
        if (!g_simple)
            fprintf(stderr, "Failed to connect to ubus\n");
        return -1;
    }
    // Stays in place when no table entry matches, so an unknown command ends in the usage text.
    int ret = kUsage;
    for (const auto &c : commands) {
        if (!strcmp(argv[0], c.name))
            ret = c.run(ctx, argc - 1, argv + 1);
    }
    if (ret > 0 && !g_simple)
        fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
    else if (ret == kUsage)
        usage(prog);
    ubus_free(ctx);
    // The shell sees the low eight bits: -1 becomes 255 and kUsage 254.
    return ret;
}
