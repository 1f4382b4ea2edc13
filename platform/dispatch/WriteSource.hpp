#pragma once

#include <memory>

#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

// Calls its handler on the queue while the descriptor can take more bytes (or its peer is
// gone, so that a write fails at once). The handler should write; the source looks again only
// after the handler returned. Cancel it once nothing waits to be written, or it keeps firing.
// The source does not own the descriptor.
class WriteSource final : public DispatchSource {
public:
    static std::shared_ptr<WriteSource> make(int fd, DispatchQueuePtr queue);

    WriteSource(int fd, DispatchQueuePtr queue) : DispatchSource(std::move(queue)), fd_(fd) {}
    ~WriteSource() override;

    int fd() const { return fd_; }

private:
    void start() override;
    void stop() override;
    void afterEvent() override;

    int fd_;
    int watched_ = -1;  // the duplicate of fd_ that epoll watches
    std::uint64_t watch_ = 0;
};

}  // namespace kelvory
