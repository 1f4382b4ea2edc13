#pragma once

#include <functional>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

class NotificationCenter;

// NSApplication's terminate as the shell runs it, once, on the main queue: the application's
// will-terminate notification goes to its observers first, while the utilities still run (so
// a utility can end what it holds with its own exit), then the delegate's last word, then the
// run loop ends. Later requests change nothing. `terminate` is safe from any thread.
class ApplicationTermination {
public:
    struct Steps {
        NotificationCenter* center = nullptr;
        std::function<void()> delegateWillTerminate;
        std::function<void()> stopRunLoop;
    };

    ApplicationTermination(DispatchQueuePtr mainQueue, Steps steps);

    void terminate();
    // Main queue.
    bool isTerminating() const { return terminating_; }

private:
    DispatchQueuePtr mainQueue_;
    Steps steps_;
    bool terminating_ = false;
};

}  // namespace kelvory
