#pragma once

// Internal: one background thread that watches descriptors for the sources.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kelvory::detail {

class Reactor {
public:
    using Callback = std::function<void()>;

    static Reactor& shared();

    // Watches `fd` for epoll `events`. A one-shot watch rests after each callback until
    // rearm(); a persistent one must drain the descriptor in its callback. Callbacks run
    // on the reactor thread, must be short (post to a queue) and must not call the
    // reactor. `id` comes from newId(), so the caller can store it before the first
    // callback. Returns false when the descriptor cannot be watched (errno tells why).
    std::uint64_t newId();
    bool add(std::uint64_t id, int fd, std::uint32_t events, bool oneShot, Callback callback);
    void rearm(std::uint64_t id);
    // Once it returns the callback is neither running nor called again (unless remove is
    // called from that very callback, as when it drops the last reference to a source).
    void remove(std::uint64_t id);

private:
    Reactor();
    void loop();

    struct Watch {
        int fd;
        std::uint32_t events;
        bool oneShot;
        Callback callback;
    };

    int epoll_ = -1;
    std::recursive_mutex mutex_;  // callbacks may end up removing watches
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Watch> watches_;
};

}  // namespace kelvory::detail
