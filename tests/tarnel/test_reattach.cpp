// The message channel's reconnection against the platform stand-in: smd goes away and comes
// back, the platform timers hold the attempts, the clock seam makes each one due at once.
#include "reattach.h"
#include "smd_root.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

class Reattach : public SmdRoot
{
  protected:
    Reattach() : SmdRoot("reattach.") {}

    void SetUp() override
    {
        SmdRoot::SetUp();
        if (HasFatalFailure())
            return;
        tarnel_comm_opened();
    }

    // The ms until the pending attempt, or -1 when none is pending.
    long long next_attempt()
    {
        UINT32 ms = 0;
        if (cmsTmr_getTimeRemaining(tmrHandle, tarnel_reattach, nullptr, &ms) != CMSRET_SUCCESS)
            return -1;
        return ms;
    }

    // Moves the clock past the longest wait and runs what is due.
    void run_due()
    {
        cmsTms_setOffset(cmsTms_getOffset() + 6);
        cmsTmr_executeExpiredEvents(tmrHandle);
    }

    // Stops smd, reads what it sent before (as the loop does), and lets the channel notice it.
    void lose_channel()
    {
        smd_.stop();
        CmsMsgHeader *m = nullptr;
        while (cmsMsg_receiveWithTimeout(msgHandle, &m, 0) == CMSRET_SUCCESS)
            cmsMem_free(m);
        tarnel_drop_if_closed();
        EXPECT_EQ(tarnel_comm_fd(), -1);
    }
};

// A pending attempt whose wait is `want` ms: not longer, and not a step shorter.
void expect_wait(long long left, long long want)
{
    EXPECT_LE(left, want);
    EXPECT_GT(left, want * 3 / 4);
}

TEST_F(Reattach, WaitsDoubleToTheCapAndStartOverOnceBack)
{
    // A channel that is still open is kept.
    tarnel_drop_if_closed();
    EXPECT_GE(tarnel_comm_fd(), 0);
    EXPECT_EQ(next_attempt(), -1);

    lose_channel();
    EXPECT_TRUE(test_log::contains("main: message channel closed by the management daemon"));
    expect_wait(next_attempt(), kReattachFirstMs);

    // Each failed attempt waits twice as long as the last, at most kReattachMaxMs.
    const std::vector<long long> waits = {200, 400, 800, 1600, 3200, 5000, 5000};
    for (long long want : waits) {
        SCOPED_TRACE(want);
        run_due();
        expect_wait(next_attempt(), want);
    }

    ASSERT_NO_FATAL_FAILURE(smd_.start(root));
    run_due();
    EXPECT_EQ(next_attempt(), -1);
    EXPECT_GE(tarnel_comm_fd(), 0);
    EXPECT_TRUE(test_log::contains("main: message channel open again, fd="));

    // Back, the next loss starts from the first wait again.
    lose_channel();
    expect_wait(next_attempt(), kReattachFirstMs);
}

} // namespace
