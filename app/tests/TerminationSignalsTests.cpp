/*
 * Sends real termination signals to the test's own process and checks that each one arrives as a
 * callback once the test's main queue is run.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "app/TerminationSignals.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

TEST(TerminationSignals, DeliversEachSignalOnTheMainQueue) {
    TestDispatch dispatch;
    std::vector<int> received;
    {
        TerminationSignals signals(dispatch.mainQueue(), [&](int signal) { received.push_back(signal); });
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            ::kill(::getpid(), signal);
            // Read after the signal is sent: the callback waits for runUntil to drive the queue,
            // so this is still the count before delivery.
            auto count = received.size();
            ASSERT_TRUE(dispatch.runUntil([&] { return received.size() > count; }));
            EXPECT_EQ(received.back(), signal);
        }
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    // Once the sources are gone the default action is back.
    struct sigaction action{};
    ::sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace kelvory
