#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

class RunLoop;
class RunLoopSource;

// What the drawing-mode tap saw.
struct TabletTappedEvent {
    enum class Kind { pressure, buttonDown, buttonUp, trackpadMotion, other, otherDevice, tapDisabled };
    Kind kind = Kind::other;
    int stage = 0;        // pressure
    double pressure = 0;  // pressure
    bool operator==(const TabletTappedEvent&) const = default;
};

// An active HID-level tap on the main run loop that swallows the trackpad's own pointer
// events while drawing mode is on and tells the session what they were; the tablet's posted
// events and this process's pass. Main thread.
class TabletEventTap : public std::enable_shared_from_this<TabletEventTap> {
public:
    using Handler = std::function<void(const TabletTappedEvent&)>;

    TabletEventTap(std::shared_ptr<QuartzEventServices> events, std::shared_ptr<RunLoop> mainRunLoop,
                   DispatchQueuePtr mainQueue, int processID);

    bool isInstalled() const { return port_ != nullptr; }
    // True at once (keeping the old handler) when installed; false when the tap can't be made.
    bool install(Handler handler);
    void remove();

    CGEventRef callback(CGEventType type, const CGEventRef& event);

private:
    void report(TabletTappedEvent::Kind kind);

    std::shared_ptr<QuartzEventServices> events_;
    std::shared_ptr<RunLoop> mainRunLoop_;
    DispatchQueuePtr mainQueue_;
    int processID_;
    CFMachPortRef port_;
    std::shared_ptr<RunLoopSource> source_;
    Handler handler_;
};

}  // namespace kelvory
