/*
 * Runs the shutdown steps in a fixed order, as one block on the main queue, whichever thread
 * asked.
 */
#include "app/ApplicationTermination.hpp"

#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {
namespace {

// AppKit's name for the notice (NSApplicationWillTerminateNotification).
constexpr const char* willTerminateNotification = "NSApplicationWillTerminateNotification";

}  // namespace

ApplicationTermination::ApplicationTermination(DispatchQueuePtr mainQueue, Steps steps)
    : mainQueue_(std::move(mainQueue)), steps_(std::move(steps)) {}

void ApplicationTermination::terminate() {
    // The block captures a bare this, so the object must outlive whatever is still queued.
    mainQueue_->async([this] {
        if (terminating_) return;
        // Set before the steps, so a request made by an observer or the delegate finds it set.
        terminating_ = true;
        if (steps_.center) steps_.center->post(willTerminateNotification);
        if (steps_.delegateWillTerminate) steps_.delegateWillTerminate();
        if (steps_.stopRunLoop) steps_.stopRunLoop();
    });
}

}  // namespace kelvory
