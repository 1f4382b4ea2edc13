#pragma once

#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

class MainLoop;

// The real environment: the system clocks, the main loop's queue, serial queues on
// threads of their own, semaphores that block the thread.
class SystemDispatch final : public DispatchEnvironment {
public:
    explicit SystemDispatch(MainLoop& loop);

    // The process's environment, on MainLoop::shared().
    static SystemDispatch& shared();

    const Clock& clock() const override;
    DispatchQueuePtr mainQueue() override;
    DispatchQueuePtr makeSerialQueue(std::string label) override;
    std::shared_ptr<Semaphore> makeSemaphore(long initial = 0) override;
    void blockFor(TimeInterval duration) override;

private:
    MainLoop& loop_;
};

// The process's main queue (SystemDispatch::shared().mainQueue()).
DispatchQueuePtr mainQueue();

}  // namespace kelvory
