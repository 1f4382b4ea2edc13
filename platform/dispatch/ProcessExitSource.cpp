/*
 * Turns a process exit into a single event by watching a pidfd, which becomes readable when the
 * process ends. start() registers a one-shot watch with the reactor, whose callback signals the
 * source; if that registration fails, it signals at once. stop() and the destructor remove the
 * watch, and the destructor closes the descriptor.
 */
#include "platform/dispatch/ProcessExitSource.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dispatch/Reactor.hpp"

namespace kelvory {

int openPidfd(pid_t pid) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // pidfds are close-on-exec
}

std::shared_ptr<ProcessExitSource> ProcessExitSource::make(pid_t pid, DispatchQueuePtr queue) {
    return std::make_shared<ProcessExitSource>(pid, openPidfd(pid), std::move(queue));
}

std::shared_ptr<ProcessExitSource> ProcessExitSource::makeForPidfd(int pidfd, DispatchQueuePtr queue) {
    // The source closes its descriptor, so it takes a copy and the caller keeps the original. A
    // negative input stays -1, which start() reports as an exit.
    int copy = pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    return std::make_shared<ProcessExitSource>(0, copy, std::move(queue));
}

ProcessExitSource::ProcessExitSource(pid_t pid, int pidfd, DispatchQueuePtr queue)
    : DispatchSource(std::move(queue)), pid_(pid), pidfd_(pidfd) {}

ProcessExitSource::~ProcessExitSource() {
    if (watch_) detail::Reactor::shared().remove(watch_);
    // Closed only after the watch is gone, because the system may reuse the descriptor number at
    // once.
    if (pidfd_ >= 0) close(pidfd_);
}

void ProcessExitSource::start() {
    auto& reactor = detail::Reactor::shared();
    auto id = reactor.newId();
    {
        std::lock_guard lock(mutex_);
        watch_ = id;
    }
    std::weak_ptr<ProcessExitSource> weak =
        std::static_pointer_cast<ProcessExitSource>(shared_from_this());
    // One-shot and never re-armed: the exit is reported once.
    bool watched = pidfd_ >= 0 && reactor.add(id, pidfd_, EPOLLIN, true, [weak] {
        if (auto self = weak.lock()) self->signalEvent(1, Merge::bitOr);
    });
    if (!watched) {
        {
            std::lock_guard lock(mutex_);
            watch_ = 0;
        }
        signalEvent(1, Merge::bitOr);  // no such process (any more): it has exited
    }
}

void ProcessExitSource::stop() {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = std::exchange(watch_, 0);
    }
    if (id) detail::Reactor::shared().remove(id);
}

}  // namespace kelvory
