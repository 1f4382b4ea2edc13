#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "cleaning/CleaningCore.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

// Seconds on the cleaning clock: uptime, which stands still while the Mac sleeps.
namespace CleaningClock {
inline double now(const Clock& clock) { return toSeconds(clock.uptime()); }
}  // namespace CleaningClock

// What the tap tells the session.
struct CleaningTapNotice {
    enum Kind { keys, reenabled, unlocked, lost };
    Kind kind;
    CleaningUnlock::Snapshot snapshot;  // keys only
    friend bool operator==(const CleaningTapNotice& a, const CleaningTapNotice& b) {
        return a.kind == b.kind && (a.kind != keys || a.snapshot == b.snapshot);
    }
};

// The active event tap that blocks input while cleaning mode runs, on a thread of its own
// with its own run loop. It swallows every event of CleaningEventPolicy but the process's own,
// follows the Command keys, switches itself off once both were held for three seconds and
// switches itself on again when macOS switches it off. Its notices reach the handler on the
// main queue. start, stop and the port are the main thread's; the callback and the unlock
// timer run on the tap's thread, which alone touches the unlock state.
class CleaningEventTap : public std::enable_shared_from_this<CleaningEventTap> {
public:
    struct Environment {
        QuartzEventServices* events = nullptr;
        DispatchEnvironment* dispatch = nullptr;
        DispatchQueuePtr mainQueue;
        std::int64_t ownPID = 0;
    };
    using Handler = std::function<void(const CleaningTapNotice&)>;

    static constexpr const char* threadName = "Kelvory cleaning mode";
    static constexpr double never = 1e12;  // an absolute fire date that never comes

    CleaningEventTap(Environment environment, Handler handler);

    // Installs the tap and starts its thread; false with nothing left installed when the
    // system refuses the tap. Once per object.
    bool start();
    // Switches the tap off, invalidates its port and ends its thread's loop; repeatable.
    void stop();

    const CFMachPortRef& port() const { return port_; }
    // The port exists and the system reports it enabled.
    bool isEnabled() const;

private:
    CGEventRef callback(CGEventType type, CGEventRef event);
    void unlockTimerFired();
    void runThread(std::shared_ptr<Semaphore> ready);
    void rearm(double now, double minimumDelay = 0);
    void deliver(CleaningTapNotice notice);

    Environment environment_;
    Handler handler_;
    CFMachPortRef port_;
    std::shared_ptr<RunLoopSource> source_;
    // The tap's thread alone.
    CleaningUnlock unlock_;
    std::shared_ptr<RunLoopTimer> timer_;
    bool finished_ = false;
    // Hands the thread's loop to stop(), and tells a thread that has not run yet not to.
    std::mutex lock_;
    std::shared_ptr<RunLoop> runLoop_;
    bool stopped_ = false;
};

}  // namespace kelvory
