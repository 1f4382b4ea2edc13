#pragma once

#include <memory>

#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

// Delivers a signal to a handler on a queue. The signal is taken over only when the
// source is first resumed: a process-wide handler that wakes the source thread is
// installed then (until that moment the signal keeps its default action, so a process
// that never installs one still dies of SIGTERM). Cancelling the last source of a
// signal puts its default action back. data() is how many arrived since the last call.
class SignalSource final : public DispatchSource {
public:
    static std::shared_ptr<SignalSource> make(int signal, DispatchQueuePtr queue);

    SignalSource(int signal, DispatchQueuePtr queue) : DispatchSource(std::move(queue)), signal_(signal) {}
    ~SignalSource() override;

    int signal() const { return signal_; }

    // Called from the source thread when the signal arrived `count` times.
    void arrived(std::uintptr_t count) { signalEvent(count, Merge::add); }

private:
    void start() override;
    void stop() override;

    int signal_;
    bool installed_ = false;
};

}  // namespace kelvory
