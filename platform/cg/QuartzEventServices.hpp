#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cg/CGEvent.hpp"
#include "platform/cg/RunLoop.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

namespace TapWire {
struct TapPush;
}
class CGEventTap;

// CGEventSourceRef's object: the state it was made with, the user value its events carry
// in field 42, and how long a post from it mutes the devices.
struct CGEventSource {
    CGEventSourceStateID stateID = kCGEventSourceStateCombinedSessionState;
    double localEventsSuppressionInterval = 0.25;  // the platform's default
    std::int64_t userData = 0;
};
using CGEventSourceRef = std::shared_ptr<CGEventSource>;

using CGEventTapProxy = CGEventTap*;
// What the tap's callback returns is passed on; none drops the event (an active tap's).
using CGEventTapCallBack = std::function<CGEventRef(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* userInfo)>;
using CFMachPortRef = std::shared_ptr<CGEventTap>;

// Quartz event services of one process, over the simulated Mac: event taps, posting, event
// creation, event sources, the pointer and cursor, the combined session state and secure
// keyboard entry. simmac decides access (Accessibility, listen-event and post-event access)
// as the Mac does. Safe to use from several threads.
class QuartzEventServices {
public:
    explicit QuartzEventServices(std::shared_ptr<simmac::MachineAccess> machine, int pid = 0);
    ~QuartzEventServices();

    // CGEventTapCreate: none when the process lacks the access the tap needs or the system
    // refuses it. The tap's events reach the callback once its port's run-loop source is on
    // a running loop; an active tap's answer goes back from that loop's thread.
    CFMachPortRef tapCreate(CGEventTapLocation location, CGEventTapPlacement placement, CGEventTapOptions options,
                            CGEventMask mask, CGEventTapCallBack callback, void* userInfo);
    // CGEventTapEnable / CGEventTapIsEnabled (false for an invalidated or unknown tap).
    void tapEnable(const CFMachPortRef& tap, bool enable);
    bool tapIsEnabled(const CFMachPortRef& tap);

    // CGEventPost: the event enters the pipeline at `location` with this process's pid in
    // field 41. False when posting was refused (the platform's call is silent about it).
    bool post(CGEventTapLocation location, const CGEventRef& event);

    // CGEventCreate, CGEventCreateMouseEvent, CGEventCreateKeyboardEvent: none when the
    // system cannot make an event. A source's user value goes into field 42.
    CGEventRef create(const CGEventSourceRef& source);
    CGEventRef createMouseEvent(const CGEventSourceRef& source, CGEventType type, CGPoint location, CGMouseButton button);
    CGEventRef createKeyboardEvent(const CGEventSourceRef& source, CGKeyCode key, bool keyDown);

    // CGEventSourceCreate.
    CGEventSourceRef sourceCreate(CGEventSourceStateID state);
    // CGEventSourceFlagsState, CGEventSourceButtonState, CGEventSourceSecondsSinceLastEventType
    // of a state (the private state has none: 0 / false / the uptime).
    CGEventFlags sourceFlagsState(CGEventSourceStateID state);
    bool sourceButtonState(CGEventSourceStateID state, CGMouseButton button);
    double sourceSecondsSinceLastEventType(CGEventSourceStateID state, CGEventType type);

    // The pointer in global display coordinates (y down), as CGEventGetLocation of a new event.
    CGPoint pointerLocation();
    CGError warpMouseCursorPosition(CGPoint point);
    CGError associateMouseAndMouseCursorPosition(bool connected);
    CGError displayHideCursor(CGDirectDisplayID display);
    CGError displayShowCursor(CGDirectDisplayID display);
    // IsSecureEventInputEnabled.
    bool isSecureEventInputEnabled();

    // Frames from simmac that could not be read: how many, and the last one's error.
    struct WireErrors {
        std::uint64_t count = 0;
        std::string last;
    };
    WireErrors wireErrors() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// An event tap's mach port.
class CGEventTap : public std::enable_shared_from_this<CGEventTap> {
public:
    int id() const { return id_; }
    bool isListenOnly() const { return listenOnly_; }
    // CFMachPortCreateRunLoopSource: none once the port is invalid.
    std::shared_ptr<RunLoopSource> createRunLoopSource();
    // CFMachPortInvalidate: the tap leaves the pipeline and its source serves nothing more.
    void invalidate();
    bool isValid() const;

    CGEventTap(std::weak_ptr<QuartzEventServices::Shared> shared, int id, bool listenOnly, CGEventTapCallBack callback, void* userInfo);

private:
    friend class QuartzEventServices;
    void deliver(TapWire::TapPush push);
    void handle(const TapWire::TapPush& push);

    std::weak_ptr<QuartzEventServices::Shared> shared_;
    const int id_;
    const bool listenOnly_;
    CGEventTapCallBack callback_;
    void* userInfo_;
    mutable std::mutex mutex_;
    bool valid_ = true;
    std::shared_ptr<RunLoopSource> source_;
};

}  // namespace kelvory
