/*
 * Checks that a request to terminate is queued on the main queue and then runs one fixed sequence:
 * the notice, the delegate's callback, the end of the run loop. The observer and both callbacks
 * append to one shared list, so a single comparison proves both their order and that nothing ran
 * twice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ApplicationTermination.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {
namespace {

TEST(ApplicationTermination, ObserversHearTheNoticeBeforeTheDelegateStopsAnythingAndOnlyOnce) {
    TestDispatch dispatch;
    NotificationCenter center;
    std::vector<std::string> calls;
    // The observer is registered before the object it calls exists, so it goes through this
    // pointer, which must be set before the queue first runs.
    ApplicationTermination* self = nullptr;
    // A utility's observer on the main queue, as the Trackpad Tablet's session registers it; it
    // asks to terminate again while the first request runs.
    auto observer = center.addObserver("NSApplicationWillTerminateNotification", std::nullopt, dispatch.mainQueue(),
                                       [&](const Notification&) {
                                           calls.push_back("notice");
                                           self->terminate();
                                       });
    ApplicationTermination termination(dispatch.mainQueue(),
                                       {.center = &center,
                                        .delegateWillTerminate = [&] { calls.push_back("utilities stop"); },
                                        .stopRunLoop = [&] { calls.push_back("run loop ends"); }});
    self = &termination;

    termination.terminate();
    EXPECT_TRUE(calls.empty()) << "terminate runs on the main queue";
    // With the observer's own call this makes three requests in all, yet one pass is expected.
    termination.terminate();
    dispatch.runUntilIdle();
    EXPECT_TRUE(termination.isTerminating());
    EXPECT_EQ(calls, (std::vector<std::string>{"notice", "utilities stop", "run loop ends"}));
}

}  // namespace
}  // namespace kelvory
