/*
 * Checks the install time formatter on its own, then calls the bus handlers directly as plain
 * functions with null bus arguments. A handler test fills app_list through add_app, turns JSON
 * into a blob with request, calls the handler and then examines what it left in reply_buf. Failure
 * replies are read back by read_reply, while list replies are compared as whole JSON text.
 * Registry and reply_buf are globals shared by the tests, so the fixture resets them before and
 * after each one.
 */
#include <gtest/gtest.h>

#include "ostrel.h"
#include "bus_methods.h"
#include "ostrel_state.h"
#include "temp_root.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace
{

TEST(InstallTime, ShiftedByEightHoursOverTheWholeRange)
{
    // The shift is 28800 seconds, so 57599 becomes 86399, the last second of the first day, and
    // 57600 starts the next. For the largest value the sum no longer fits 32 bits: wrapped, it
    // would be 28799 and read 1970-01-01 07:59:59.
    struct {
        uint32_t t;
        const char *text;
    } cases[] = {
        {0, "1970-01-01 08:00:00"},           {57599, "1970-01-01 23:59:59"},
        {57600, "1970-01-02 00:00:00"},       {951782400, "2000-02-29 08:00:00"},
        {1551488703, "2019-03-02 09:05:03"},  {2147483647, "2038-01-19 11:14:07"},
        {2147483648u, "2038-01-19 11:14:08"}, // past a 32-bit time_t
        {4294967295u, "2106-02-07 14:28:15"},
    };
    for (const auto &c : cases) {
        char out[20];
        format_install_time(out, c.t);
        EXPECT_STREQ(out, c.text) << c.t;
    }
}

TEST(InstallTime, AgreesWithTheCalendarOfTheCLibrary)
{
    // The largest shifted value, about 4294996000, needs a time_t wider than 32 bits for the
    // reference side of the comparison.
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "32-bit time_t";
    // The counter is 64 bits wide because a 32-bit one would wrap before passing the limit and
    // never end the loop. Each step is 37 days, one hour and seven seconds, so the time of day
    // moves along with the date over some 1340 samples.
    for (uint64_t t = 0; t <= 0xffffffffu; t += 86400u * 37 + 3607) {
        time_t shifted = static_cast<time_t>(t + 28800);
        struct tm tm {
        };
        // The eight hours are already added, so the UTC conversion keeps the expected text
        // independent of the host's time zone.
        gmtime_r(&shifted, &tm);
        char want[80];
        std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // Exactly the 19 characters of the text and its terminator.
        char out[20];
        format_install_time(out, static_cast<uint32_t>(t));
        ASSERT_STREQ(out, want) << t;
    }
}

// The has_ flags tell a field that is absent or of another type from one that holds 0 or an empty
// string.
struct reply {
    bool has_result = false;
    int32_t result = 0;
    std::string failreason;
    bool has_failreason = false;
};

// Call it straight after the handler, as the next reply replaces the buffer's content. The failure
// text is copied into the string, so the result outlives that.
reply read_reply()
{
    static const struct blobmsg_policy pol[2] = {{"result", BLOBMSG_TYPE_INT32},
                                                 {"failreason", BLOBMSG_TYPE_STRING}};
    struct blob_attr *tb[2];
    // An entry stays null when its field is missing or has another type than the policy names.
    blobmsg_parse(pol, 2, tb, blob_data(reply_buf.head), blob_len(reply_buf.head));
    reply r;
    if (tb[0] != nullptr) {
        r.has_result = true;
        r.result = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
    }
    if (tb[1] != nullptr) {
        r.has_failreason = true;
        r.failreason = blobmsg_get_string(tb[1]);
    }
    return r;
}

// The handlers without a bus: they build their reply in reply_buf and send nothing.
class Methods : public TempRoot
{
  protected:
    Methods() : TempRoot("ostrel-bus-") {}

    void SetUp() override
    {
        TempRoot::SetUp();
        reset_ostrel_globals();
        // blob_buf_init keeps the buffer and grow pointers it finds, so they must be null before
        // the first request.
        std::memset(&msg, 0, sizeof msg);
    }
    void TearDown() override
    {
        reset_ostrel_globals();
        blob_buf_free(&msg);
        TempRoot::TearDown();
    }

    // Puts a record at the head of app_list, which is why listings show the newest first. Only a
    // positive pid counts as running; 0 and -1 both give a stopped app. Fields not set here stay
    // zero or null, the vendor among them.
    app_info *add_app(const char *name, int32_t pid)
    {
        auto *app = static_cast<app_info *>(std::calloc(1, sizeof(app_info)));
        app->name = strdup(name);
        app->version = strdup("1.0.0");
        app->status = pid > 0 ? APP_RUNNING : APP_STOPPED;
        app->pid = pid;
        app->respawn_delay = app->threshold = app->retry = 5;
        list_add(&app->list, &app_list);
        return app;
    }

    // The returned blob lives in msg and is valid only until the next call, which builds over the
    // same memory.
    struct blob_attr *request(const char *json)
    {
        blob_buf_init(&msg, 0);
        EXPECT_TRUE(blobmsg_add_json_from_string(&msg, json)) << json;
        return msg.head;
    }

    struct blob_buf msg;
};

typedef int (*handler_fn)(OSTREL_HANDLER_ARGS);

// Each case must return -1 and also carry result -1 with the exact reason. The records stay
// registered from case to case, and pid 4242 is made up, not a process started here.
TEST_F(Methods, FailureReasons)
{
    add_app("ostrel_bm_idle", -1);
    add_app("ostrel_bm_fresh", 0);
    add_app("ostrel_bm_busy", 4242);
    struct {
        const char *what;
        handler_fn handler;
        const char *json;
        const char *reason;
    } cases[] = {
        {"run without name", ostrel_run, "{}", "invalid argument"},
        {"run with a number as name", ostrel_run, "{\"appname\":5}", "invalid argument"},
        {"run of unknown app", ostrel_run, "{\"appname\":\"nosuch\"}", "nosuch not installed"},
        {"run of running app", ostrel_run, "{\"appname\":\"ostrel_bm_busy\"}",
         "ostrel_bm_busy already running"},
        {"run without executable", ostrel_run, "{\"appname\":\"ostrel_bm_idle\"}",
         "/quarn/apps/ostrel_bm_idle/files/ostrel_bm_idle not found"},
        {"stop without name", ostrel_stop, "{\"name\":\"x\"}", "invalid argument"},
        {"stop of unknown app", ostrel_stop, "{\"appname\":\"nosuch\"}", "nosuch not installed"},
        {"stop of stopped app", ostrel_stop, "{\"appname\":\"ostrel_bm_idle\"}",
         "ostrel_bm_idle not running"},
        {"stop of never started app", ostrel_stop, "{\"appname\":\"ostrel_bm_fresh\"}",
         "ostrel_bm_fresh not running"},
        {"restore without name", ostrel_restore, "{}", "invalid argument"},
        {"reload of unknown app", ostrel_reload, "{\"appname\":\"nosuch\"}",
         "nosuch not installed"},
        {"getstats of stopped app", ostrel_getstats, "{\"appname\":\"ostrel_bm_idle\"}",
         "ostrel_bm_idle not running"},
        {"postmsg without message", ostrel_postmsg, "{\"appname\":\"ostrel_bm_idle\"}",
         "invalid argument"},
        {"postmsg with a string message", ostrel_postmsg,
         "{\"appname\":\"ostrel_bm_idle\",\"message\":\"hi\"}", "invalid argument"},
        {"postmsg of unknown app", ostrel_postmsg, "{\"appname\":\"nosuch\",\"message\":{\"a\":1}}",
         "nosuch not installed"},
    };
    for (const auto &c : cases) {
        int ret = c.handler(nullptr, nullptr, nullptr, "test", request(c.json));
        reply r = read_reply();
        EXPECT_EQ(ret, -1) << c.what;
        EXPECT_TRUE(r.has_result) << c.what;
        EXPECT_EQ(r.result, -1) << c.what;
        EXPECT_EQ(r.failreason, c.reason) << c.what;
    }
}

// The run is refused because the app already counts as running, yet halt, respawn_count and debug
// must have been reset by then.
TEST_F(Methods, RunResetsTheRecordEvenWhenItFails)
{
    app_info *app = add_app("ostrel_bm_busy", 4242);
    app->halt = true;
    app->respawn_count = 6;
    app->debug = 1;
    ostrel_run(nullptr, nullptr, nullptr, "run",
               request("{\"appname\":\"ostrel_bm_busy\",\"debug\":7}"));
    EXPECT_FALSE(app->halt);
    EXPECT_EQ(app->respawn_count, 0u);
    EXPECT_EQ(app->debug, 7u);
    // A debug value of the wrong type counts as missing.
    ostrel_run(nullptr, nullptr, nullptr, "run",
               request("{\"appname\":\"ostrel_bm_busy\",\"debug\":\"1\"}"));
    // The 7 of the previous call must not survive: without a usable value debug goes back to 0.
    EXPECT_EQ(app->debug, 0u);
}

TEST_F(Methods, ListOfAnEmptyRegistryIsOneEmptyArray)
{
    EXPECT_EQ(ostrel_list(nullptr, nullptr, nullptr, "list", nullptr), 0);
    char *json = blobmsg_format_json(reply_buf.head, true);
    // The formatted text is allocated by the library and freed by the test.
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, "{\"quarnd.ostrel\":[]}");
    std::free(json);
}

TEST_F(Methods, ListFieldsInOrderNewestFirst)
{
    add_app("ostrel_bm_old", -1);
    app_info *ward = add_app("nwardclt", 0);
    ward->vendor = strdup("ACME");
    // Eight hours less than the time in the formatter's table, so the listing shows 01:05:03
    // instead of 09:05:03.
    ward->install_time = 1551488703 - 28800;
    ward->halt = true;
    ward->debug = 1;
    ward->respawn_count = 2;
    ostrel_list(nullptr, nullptr, nullptr, "list", nullptr);
    char *json = blobmsg_format_json(reply_buf.head, true);
    ASSERT_NE(json, nullptr);
    // The comparison covers the whole text, so field order counts too. The record named nwardclt
    // is listed as nWardAP, a null vendor as an empty string, and pids 0 and -1 appear unchanged.
    EXPECT_STREQ(json, "{\"quarnd.ostrel\":["
                       "{\"name\":\"nWardAP\",\"version\":\"1.0.0\",\"vendor\":\"ACME\","
                       "\"installtime\":\"2019-03-02 01:05:03\",\"status\":\"stopped\","
                       "\"pid\":0,\"runtime\":0,\"halt\":true,\"debug\":1,"
                       "\"respawn_count\":2},"
                       "{\"name\":\"ostrel_bm_old\",\"version\":\"1.0.0\",\"vendor\":\"\","
                       "\"installtime\":\"1970-01-01 08:00:00\",\"status\":\"stopped\","
                       "\"pid\":-1,\"runtime\":0,\"halt\":false,\"debug\":0,"
                       "\"respawn_count\":0}]}");
    std::free(json);
}

} // namespace
