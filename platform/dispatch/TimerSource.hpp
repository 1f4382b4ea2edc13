#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

// A timer on a queue, as dispatch timer sources behave: schedule(), set the handler,
// resume(). A repeating timer keeps its phase (deadlines first + n·interval); fires
// missed while the queue was busy or the timer suspended are merged into one call whose
// data() is their number. A one-shot timer fires once and then rests until it is
// scheduled again. Rescheduling replaces the previous schedule (this is how a fire date
// is moved). A cancelled timer never fires again, even when it was already due.
class TimerSource final : public DispatchSource {
public:
    static std::shared_ptr<TimerSource> make(DispatchQueuePtr queue);

    // First fire `after` seconds from now on the given clock, then every `interval`
    // seconds when one is given (a non-positive or non-finite interval means one-shot).
    // `leeway` is how late the system may fire.
    void schedule(TimeInterval after, std::optional<TimeInterval> interval = std::nullopt,
                  TimeInterval leeway = 0, TimeBase base = TimeBase::uptime);

    // A repeating timer made, scheduled and started in one step (like a run-loop timer
    // with a tolerance): fires every `interval` seconds starting one interval from now.
    static std::shared_ptr<TimerSource> repeating(DispatchQueuePtr queue, TimeInterval interval,
                                                  TimeInterval tolerance, std::function<void()> handler);

    // A one-shot timer made, scheduled and started in one step.
    static std::shared_ptr<TimerSource> once(DispatchQueuePtr queue, TimeInterval after,
                                             TimeInterval tolerance, std::function<void()> handler);

    explicit TimerSource(DispatchQueuePtr queue) : DispatchSource(std::move(queue)) {}

private:
    void start() override;
    void stop() override;
    void resumed() override;
    void armLocked();  // with mutex_ held
    void fired(std::uint64_t generation);

    bool scheduled_ = false;
    bool running_ = false;
    TimeBase base_ = TimeBase::uptime;
    Nanoseconds deadline_{0};
    std::optional<Nanoseconds> interval_;
    TimeInterval leeway_ = 0;
    std::uint64_t generation_ = 0;
    std::uintptr_t missed_ = 0;  // fires that fell due while suspended
    ScheduledWork pending_;
};

}  // namespace kelvory
