/*
 * One detached thread waits in epoll and runs the callback registered under the id that comes back
 * with an event. add(), rearm() and remove() work on the watch map and the epoll set under mutex_,
 * and the loop holds the same mutex while a callback runs. So remove() from another thread waits
 * for a running callback to finish, while the recursive mutex lets the callback's own thread
 * remove a watch.
 */
#include "platform/dispatch/Reactor.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kelvory::detail {

Reactor& Reactor::shared() {
    static auto* reactor = new Reactor();  // lives until exit: sources may outlive statics
    return *reactor;
}

Reactor::Reactor() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        std::perror("epoll_create1");
        std::abort();
    }
    std::thread([this] {
        pthread_setname_np(pthread_self(), "kelvory.sources");
        loop();
    }).detach();
}

std::uint64_t Reactor::newId() {
    std::lock_guard lock(mutex_);
    return nextId_++;
}

bool Reactor::add(std::uint64_t id, int fd, std::uint32_t events, bool oneShot, Callback callback) {
    std::lock_guard lock(mutex_);
    epoll_event ev{};
    ev.events = events | (oneShot ? static_cast<std::uint32_t>(EPOLLONESHOT) : 0u);
    ev.data.u64 = id;
    // The lock spans both steps: if an event fires right after this call, the loop has to wait
    // until the watch is in the map.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    watches_.emplace(id, Watch{fd, events, oneShot, std::move(callback)});
    return true;
}

void Reactor::rearm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    epoll_event ev{};
    ev.events = it->second.events | (it->second.oneShot ? static_cast<std::uint32_t>(EPOLLONESHOT) : 0u);
    ev.data.u64 = id;
    // The kernel disables a one-shot watch once it fires; setting the mask again enables it, and
    // input already waiting fires it again.
    epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void Reactor::remove(std::uint64_t id) {
    Callback dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    dropped = std::move(it->second.callback);
    watches_.erase(it);
}

void Reactor::loop() {
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(epoll_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("epoll_wait");
            std::abort();
        }
        for (int i = 0; i < n; ++i) {
            std::lock_guard lock(mutex_);
            // The kernel's epoll_event is packed: copy the key out rather than bind a reference to it.
            const std::uint64_t id = events[i].data.u64;
            auto it = watches_.find(id);
            // An earlier callback in the same batch may have removed this watch: with two ready
            // ids, the first can erase the second, whose event is then skipped.
            if (it == watches_.end() || !it->second.callback) continue;
            auto callback = it->second.callback;  // a copy: the callback may remove its watch
            callback();
        }
    }
}

}  // namespace kelvory::detail
