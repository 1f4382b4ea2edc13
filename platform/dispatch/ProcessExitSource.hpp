#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

// Tells a handler on a queue, once, that a process has exited. Works for any process the
// user may see, not only children (it holds a pidfd, so a reused pid cannot fool it).
// A process that is already gone when the source starts is reported at once. The source
// does not reap a child: call ChildProcess::wait (or waitpid) in the handler.
class ProcessExitSource final : public DispatchSource {
public:
    static std::shared_ptr<ProcessExitSource> make(pid_t pid, DispatchQueuePtr queue);
    // Watches the process a pidfd refers to (the descriptor is duplicated).
    static std::shared_ptr<ProcessExitSource> makeForPidfd(int pidfd, DispatchQueuePtr queue);

    ProcessExitSource(pid_t pid, int pidfd, DispatchQueuePtr queue);
    ~ProcessExitSource() override;

    pid_t pid() const { return pid_; }

private:
    void start() override;
    void stop() override;

    pid_t pid_;
    int pidfd_;
    std::uint64_t watch_ = 0;
};

// pidfd_open(2); -1 with errno on failure.
int openPidfd(pid_t pid);

}  // namespace kelvory
