#pragma once

#include <memory>

#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

// Calls its handler on the queue while the descriptor has data to read (or is at end of
// file, or a listening socket has a connection waiting). The handler should read; the
// source looks again only after the handler returned, so there is no busy loop and no
// missed data. data() is an estimate of the bytes readable. The source does not own the
// descriptor: close it in the cancel handler.
class ReadSource final : public DispatchSource {
public:
    static std::shared_ptr<ReadSource> make(int fd, DispatchQueuePtr queue);

    ReadSource(int fd, DispatchQueuePtr queue) : DispatchSource(std::move(queue)), fd_(fd) {}
    ~ReadSource() override;

    int fd() const { return fd_; }

private:
    void start() override;
    void stop() override;
    void afterEvent() override;
    std::uintptr_t prepareData(std::uintptr_t pending) override;

    int fd_;
    std::uint64_t watch_ = 0;
    bool unwatchable_ = false;
};

}  // namespace kelvory
