// Dump requests (SIGUSR1) never change a decision: the board identifier and a whole
// evaluation give the same outcome under a storm of signals as without it.
#include "decision_fixture.h"
#include "paths.h"
#include "signals.h"
#include "tarnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

using decision_test::GatewayRoot;

namespace
{

// Sends SIGUSR1 to the test's main thread every 200 us while it lives.
class signal_storm
{
  public:
    // pthread_self() runs in the thread that builds the object, so the signals hit that thread and
    // interrupt its system calls, not the sender's.
    signal_storm() : target_(pthread_self()), thread_([this] { run(); }) {}
    ~signal_storm()
    {
        // stop_ is set before the join because run() tests it between two signals; once join()
        // returns, no further pthread_kill() can follow.
        stop_ = true;
        thread_.join();
    }
    // The thread holds this object's address, so the object must stay where it was built.
    signal_storm(const signal_storm &) = delete;
    signal_storm &operator=(const signal_storm &) = delete;
    long sent() const { return sent_; }

  private:
    void run()
    {
        while (!stop_) {
            pthread_kill(target_, SIGUSR1);
            ++sent_;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    // Declared last: members are built in this order, and run() may use target_, stop_ and sent_
    // as soon as the thread starts.
    std::thread thread_;
};

const std::string kPolicy = decision_test::offer_policy("REBOOT=IM\nDLPOLICYHOUR=4\n");

class Signals : public GatewayRoot
{
  protected:
    void SetUp() override
    {
        GatewayRoot::SetUp();
        // The handler must be in place before a storm starts, since the default action of SIGUSR1
        // ends the process.
        tarnel_install_signals();
        write_file(TARNEL_BOARDID, "BRD-7");
        write_file(TARNEL_SVN_INFO, "1234\n");
    }
    void TearDown() override
    {
        tarnel_take_dump_request();
        GatewayRoot::TearDown();
    }

    struct outcome {
        int result;
        int state;
        std::string state_file;
        std::string cron;
        uint32_t dlPolicyHour;
        // The crontab counts only as present or absent: the normal plan writes a random delay into
        // it, so its text may differ between two equal decisions.
        bool operator==(const outcome &o) const
        {
            return result == o.result && state == o.state && state_file == o.state_file &&
                   cron.empty() == o.cron.empty() && dlPolicyHour == o.dlPolicyHour;
        }
    };

    // One evaluation from a fresh configuration.
    outcome evaluate()
    {
        write_mdm();
        EXPECT_EQ(tarnel_init(), 0);
        // Removed after tarnel_init(), so that what is read back below was written by this
        // evaluation.
        unlink(path(TARNEL_STATE_FILE).c_str());
        unlink(path(TARNEL_CRON_FILE).c_str());
        write_file(TARNEL_POLICY_FILE, kPolicy);
        outcome o;
        o.result = tarnel_parse_policy();
        o.state = g_up_conf.state;
        o.state_file = read_file(TARNEL_STATE_FILE);
        o.cron = read_file(TARNEL_CRON_FILE);
        o.dlPolicyHour = g_up_mdm.dlPolicyHour;
        return o;
    }
};

TEST_F(Signals, BoardIdReadSurvivesTheStorm)
{
    signal_storm storm;
    int wrong = 0;
    for (int i = 0; i < 200; ++i) {
        // Zeroed for each read, so a failed read cannot pass with the text of the one before.
        char out[24] = {0};
        tarnel_get_boardid(out);
        if (std::string(out) != "BRD-7")
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(storm.sent(), 0);
    EXPECT_TRUE(tarnel_take_dump_request()) << "the handler did not see the signals";
}

TEST_F(Signals, EvaluationDecidesTheSameUnderTheStorm)
{
    const outcome quiet = evaluate();
    // Pins the reference to known values; otherwise two evaluations that fail alike would compare
    // equal.
    ASSERT_EQ(quiet.result, 1);
    ASSERT_EQ(quiet.state_file, "state=2 csver=CS-1.2.35 inver=1235\n");
    ASSERT_EQ(quiet.dlPolicyHour, 4u);
    ASSERT_FALSE(quiet.cron.empty());

    signal_storm storm;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        decision_test::captured().clear();
        const outcome loud = evaluate();
        EXPECT_TRUE(loud == quiet) << "result " << loud.result << ", state " << loud.state
                                   << ", state file \"" << loud.state_file << "\"";
        EXPECT_TRUE(decision_test::logged(LOG_LEVEL_DEBUG, "board id matched"));
    }
}

TEST(Pause, LastsItsTimeThroughSignals)
{
    tarnel_install_signals();
    const auto start = std::chrono::steady_clock::now();
    {
        // A signal can end a sleep early, and one comes about every 200 us, so a pause that did
        // not resume would return long before 300 ms.
        signal_storm storm;
        tarnel_pause_ms(300);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_GE(ms, 300);
    tarnel_take_dump_request();
}

} // namespace
