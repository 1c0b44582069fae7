// Program-wide handles of the daemon. They live in the core library, not in main.cpp, so that
// the tests that link the core see the same records the daemon does.
#include "ostrel.h"

struct ubus_context *ubus_ctx;
struct runqueue app_queue;
struct blob_buf reply_buf;
unsigned int bus_generation;
