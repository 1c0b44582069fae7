// Timer list: ordering, several events per handler, cancel, and the wait reported when empty.
#include <cms_host.h>

#include "temp_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Each test queues events on one shared timer list, moves the clock, runs whatever is due and then
// compares the log with the expected order. The handlers are the only writers of the log: each
// appends a line as it runs, so the log shows both which events ran and in what order. List, log
// and clock offset outlive a single test body, so the fixture sets them up before each test and
// puts them back after it. The last two tests leave the list alone and check the timestamp
// functions that the clock seam rests on.
std::vector<std::string> g_ran;
// Global because a handler receives nothing but its ctx, and rearm_self and cancel_b need the list
// to change it while it is running.
void *g_tmr = nullptr;

void note_a(void *ctx)
{
    g_ran.push_back(std::string("a:") + static_cast<const char *>(ctx));
}
void note_b(void *ctx)
{
    g_ran.push_back(std::string("b:") + static_cast<const char *>(ctx));
}
// Sets itself again with a delay of 0, so the new event is already due while the current run is
// still going on.
void rearm_self(void *ctx)
{
    g_ran.push_back("rearm");
    cmsTmr_set(g_tmr, rearm_self, ctx, 0, "rearm");
}
void cancel_b(void *ctx)
{
    g_ran.push_back("cancel_b");
    cmsTmr_cancel(g_tmr, note_b, ctx);
}

// The address tells one ctx from another when events are cancelled or looked up, while the text
// ends up in the log, as in "a:x". The arrays are not const because ctx is a plain void pointer.
char X[] = "x", Y[] = "y";

class Timers : public TempRoot
{
  protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        g_ran.clear();
        cmsTms_setOffset(0);
        ASSERT_EQ(cmsTmr_init(&g_tmr), CMSRET_SUCCESS);
    }
    void TearDown() override
    {
        cmsTmr_cleanup(&g_tmr);
        EXPECT_EQ(g_tmr, nullptr);
        // The offset belongs to the process and not to the list, so one left set would shift the
        // clock for later tests.
        cmsTms_setOffset(0);
        TempRoot::TearDown();
    }
    // Moves the clock seam forward instead of sleeping.
    void advance(SINT32 seconds) { cmsTms_setOffset(cmsTms_getOffset() + seconds); }
};

TEST_F(Timers, EmptyListWaitsLongAndReportsNothingPending)
{
    EXPECT_EQ(cmsTmr_getNumberOfEvents(g_tmr), 0u);
    EXPECT_GT(cmsTmr_getTimeToNextEvent(g_tmr), 24u * 3600u * 1000u);
    // Starts at a nonzero value to prove that a failed lookup still writes 0 to the output.
    UINT32 ms = 77;
    EXPECT_NE(cmsTmr_getTimeRemaining(g_tmr, note_a, nullptr, &ms), CMSRET_SUCCESS);
    EXPECT_EQ(ms, 0u);
    cmsTmr_executeExpiredEvents(g_tmr);
    EXPECT_TRUE(g_ran.empty());
}

TEST_F(Timers, SeveralEventsOfOneHandlerAndCancelDropsAllOfThem)
{
    cmsTmr_set(g_tmr, note_a, X, 5000, "a1");
    cmsTmr_set(g_tmr, note_a, X, 1000, "a2");
    cmsTmr_set(g_tmr, note_a, Y, 3000, "a-other-ctx");
    cmsTmr_set(g_tmr, note_b, X, 2000, "b");
    EXPECT_EQ(cmsTmr_getNumberOfEvents(g_tmr), 4u);

    UINT32 ms = 0;
    ASSERT_EQ(cmsTmr_getTimeRemaining(g_tmr, note_a, X, &ms), CMSRET_SUCCESS);
    EXPECT_LE(ms, 1000u); // the earliest of the two
    EXPECT_GT(ms, 500u);
    EXPECT_LE(cmsTmr_getTimeToNextEvent(g_tmr), 1000u);

    // Cancel matches handler and ctx together. Both note_a events for X go, at 5000 and 1000 ms,
    // while note_a for Y and note_b for X stay, which leaves 2.
    cmsTmr_cancel(g_tmr, note_a, X);
    EXPECT_EQ(cmsTmr_getNumberOfEvents(g_tmr), 2u);
    EXPECT_NE(cmsTmr_getTimeRemaining(g_tmr, note_a, X, &ms), CMSRET_SUCCESS);
    EXPECT_EQ(cmsTmr_getTimeRemaining(g_tmr, note_a, Y, &ms), CMSRET_SUCCESS);

    // Ten seconds passes both remaining times. note_b at 2000 ms runs before note_a at 3000 ms
    // although it was set later.
    advance(10);
    cmsTmr_executeExpiredEvents(g_tmr);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"b:x", "a:y"}));
}

TEST_F(Timers, RunsOnlyDueEventsInDueOrderThenEqualTimesInSettingOrder)
{
    cmsTmr_set(g_tmr, note_a, X, 9000, "late");
    cmsTmr_set(g_tmr, note_b, X, 2000, "b2");
    cmsTmr_set(g_tmr, note_a, Y, 1000, "first");
    cmsTmr_set(g_tmr, note_b, Y, 2000, "b2-second");
    // Three seconds makes the 1000 ms event and both 2000 ms events due. The 9000 ms event keeps
    // about 6000 ms, and the bounds below leave up to a second for the test's own running time.
    advance(3);
    // An overdue event reports a wait of 0; an unsigned result could not show a negative one.
    EXPECT_EQ(cmsTmr_getTimeToNextEvent(g_tmr), 0u);
    cmsTmr_executeExpiredEvents(g_tmr);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"a:y", "b:x", "b:y"}));
    EXPECT_EQ(cmsTmr_getNumberOfEvents(g_tmr), 1u);
    UINT32 left = cmsTmr_getTimeToNextEvent(g_tmr);
    EXPECT_GT(left, 5000u);
    EXPECT_LE(left, 6000u);
}

TEST_F(Timers, HandlersMaySetAndCancelDuringTheRun)
{
    // A handler that re-arms itself at 0 ms runs once per call, not forever.
    cmsTmr_set(g_tmr, rearm_self, nullptr, 0, "rearm");
    cmsTmr_executeExpiredEvents(g_tmr);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"rearm"}));
    EXPECT_EQ(cmsTmr_getNumberOfEvents(g_tmr), 1u);
    cmsTmr_executeExpiredEvents(g_tmr);
    EXPECT_EQ(g_ran.size(), 2u);
    cmsTmr_cancel(g_tmr, rearm_self, nullptr);

    // A due event cancelled by an earlier handler of the same run does not run.
    g_ran.clear();
    // The canceller is due 100 ms before its victim, so it runs first even though one clock step
    // makes both due.
    cmsTmr_set(g_tmr, cancel_b, X, 100, "canceller");
    cmsTmr_set(g_tmr, note_b, X, 200, "victim");
    advance(1);
    cmsTmr_executeExpiredEvents(g_tmr);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"cancel_b"}));
    EXPECT_EQ(cmsTmr_getNumberOfEvents(g_tmr), 0u);
}

TEST_F(Timers, DeltaIsUnsignedAndBorrowsNanoseconds)
{
    // The second case borrows: 100 - 200 + 1000000000 gives 999999900 ns, and the seconds drop
    // from 6 to 5. In the third, 4 - 10 wraps modulo 2^32 to 0xFFFFFFFA, so callers must pass the
    // later time first.
    struct Case {
        CmsTimestamp newer, older, want;
    } cases[] = {
        {{10, 500}, {4, 200}, {6, 300}},
        {{10, 100}, {4, 200}, {5, 999999900}},
        {{4, 0}, {10, 0}, {0xFFFFFFFAu, 0}}, // older is later: wraps
    };
    for (const Case &c : cases) {
        CmsTimestamp d;
        cmsTms_delta(&c.newer, &c.older, &d);
        EXPECT_EQ(d.sec, c.want.sec);
        EXPECT_EQ(d.nsec, c.want.nsec);
    }
}

TEST_F(Timers, OffsetInProcessAndFromTheRootMoveTheClock)
{
    CmsTimestamp a, b, c;
    cmsTms_get(&a);
    cmsTms_setOffset(700);
    cmsTms_get(&b);
    // The upper bound leaves two seconds for real time passing between the two reads.
    EXPECT_GE(b.sec - a.sec, 700u);
    EXPECT_LE(b.sec - a.sec, 702u);

    // Another process moves a running daemon's clock through the file under the root.
    cmsTms_setOffset(0);
    // The in-process offset is back at 0, so the 1000 seconds seen below can only come from this
    // file. It is read without any call that announces the change.
    ASSERT_EQ(std::system(("mkdir -p " + path("/var/smd") + " && echo 1000 >" +
                           path("/var/smd/clock_offset"))
                              .c_str()),
              0);
    cmsTms_get(&c);
    EXPECT_GE(c.sec - a.sec, 1000u);
    EXPECT_LE(c.sec - a.sec, 1002u);
}

} // namespace
