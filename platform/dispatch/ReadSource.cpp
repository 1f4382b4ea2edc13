/*
 * Reports a descriptor as readable through a one-shot epoll watch that is renewed after the
 * handler has run. Where epoll refuses the descriptor, the source signals itself instead, again
 * after each delivery, so both kinds go through the same drain on the queue.
 */
#include "platform/dispatch/ReadSource.hpp"

#include <sys/epoll.h>
#include <sys/ioctl.h>

#include "platform/dispatch/Reactor.hpp"

namespace kelvory {

std::shared_ptr<ReadSource> ReadSource::make(int fd, DispatchQueuePtr queue) {
    return std::make_shared<ReadSource>(fd, std::move(queue));
}

ReadSource::~ReadSource() {
    if (watch_) detail::Reactor::shared().remove(watch_);
}

void ReadSource::start() {
    std::weak_ptr<ReadSource> weak = std::static_pointer_cast<ReadSource>(shared_from_this());
    auto& reactor = detail::Reactor::shared();
    auto id = reactor.newId();
    {
        std::lock_guard lock(mutex_);
        watch_ = id;
    }
    bool watched = reactor.add(id, fd_, EPOLLIN | EPOLLRDHUP, true, [weak] {
        if (auto self = weak.lock()) self->signalEvent(1, Merge::bitOr);
    });
    if (!watched) {
        // A descriptor epoll cannot watch (a regular file) is always readable.
        {
            std::lock_guard lock(mutex_);
            watch_ = 0;
            unwatchable_ = true;
        }
        signalEvent(1, Merge::bitOr);
    }
}

void ReadSource::stop() {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = std::exchange(watch_, 0);
    }
    if (id) detail::Reactor::shared().remove(id);
}

void ReadSource::afterEvent() {
    std::uint64_t id;
    bool unwatchable;
    {
        std::lock_guard lock(mutex_);
        id = watch_;
        unwatchable = unwatchable_;
    }
    if (id) {
        detail::Reactor::shared().rearm(id);
    } else if (unwatchable) {
        // Goes through the queue rather than calling the handler in a loop, so other work gets a
        // turn between reads.
        signalEvent(1, Merge::bitOr);
    }
}

// The pending value is only a flag: with 1 pending and 300 bytes waiting, the handler sees 300. A
// failed ioctl gives 0, and the handler still runs.
std::uintptr_t ReadSource::prepareData(std::uintptr_t) {
    int available = 0;
    if (ioctl(fd_, FIONREAD, &available) != 0 || available < 0) available = 0;
    return static_cast<std::uintptr_t>(available);
}

}  // namespace kelvory
