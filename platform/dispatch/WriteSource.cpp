/*
 * Feeds epoll's reports of room to write into a DispatchSource. Starting registers a duplicate
 * descriptor with the shared Reactor, whose callback merges a one-bit event; after the handler has
 * run, afterEvent rearms the watch for the next report. The watch id and the duplicate are kept
 * under mutex_, with 0 and -1 meaning that none is held.
 */
#include "platform/dispatch/WriteSource.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "platform/dispatch/Reactor.hpp"

namespace kelvory {

std::shared_ptr<WriteSource> WriteSource::make(int fd, DispatchQueuePtr queue) {
    return std::make_shared<WriteSource>(fd, std::move(queue));
}

WriteSource::~WriteSource() {
    if (watch_) detail::Reactor::shared().remove(watch_);
    if (watched_ >= 0) ::close(watched_);
}

void WriteSource::start() {
    std::weak_ptr<WriteSource> weak = std::static_pointer_cast<WriteSource>(shared_from_this());
    auto& reactor = detail::Reactor::shared();
    auto id = reactor.newId();
    {
        // Stored before the watch is added: an event may arrive before add returns, and afterEvent
        // needs the id to rearm.
        std::lock_guard lock(mutex_);
        watch_ = id;
    }
    // A read source may watch the descriptor already, and epoll takes each one once: this
    // watches a duplicate of it.
    const int duplicate = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    {
        std::lock_guard lock(mutex_);
        watched_ = duplicate;
    }
    bool watched = duplicate >= 0 && reactor.add(id, duplicate, EPOLLOUT, true, [weak] {
        if (auto self = weak.lock()) self->signalEvent(1, Merge::bitOr);
    });
    if (!watched) {
        // A descriptor epoll can't watch never blocks a write.
        {
            std::lock_guard lock(mutex_);
            watch_ = 0;
        }
        signalEvent(1, Merge::bitOr);
    }
}

void WriteSource::stop() {
    std::uint64_t id;
    int duplicate;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so that a second stop or the destructor finds nothing left to
        // remove or close.
        id = std::exchange(watch_, 0);
        duplicate = std::exchange(watched_, -1);
    }
    if (id) detail::Reactor::shared().remove(id);
    if (duplicate >= 0) ::close(duplicate);
}

void WriteSource::afterEvent() {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = watch_;
    }
    if (id) detail::Reactor::shared().rearm(id);
}

}  // namespace kelvory
