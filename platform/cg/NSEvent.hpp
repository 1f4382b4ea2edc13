#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cg/CGEvent.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using NSEventMask = std::uint64_t;
using NSEventModifierFlags = std::uint64_t;

// AppKit's view of a Quartz event: the types and masks share the Quartz numbers.
class NSEvent {
public:
    // eventWithCGEvent: none for an event AppKit has no type for.
    static std::optional<NSEvent> eventWithCGEvent(const CGEventRef& event);

    std::uint32_t type() const { return cgEvent_->type(); }
    // The underlying Quartz event.
    const CGEventRef& cgEvent() const { return cgEvent_; }
    int subtype() const { return cgEvent_->record().subtype; }
    std::int64_t data1() const { return cgEvent_->record().data1; }
    int stage() const { return cgEvent_->record().stage; }
    float pressure() const { return static_cast<float>(cgEvent_->record().pressure); }
    std::uint16_t keyCode() const { return static_cast<std::uint16_t>(cgEvent_->integerValueField(simmac::cgfield::keyboardEventKeycode)); }
    // The device-independent modifier flags.
    NSEventModifierFlags modifierFlags() const { return cgEvent_->flags() & 0xFFFF0000u; }
    // What the key types without modifiers: a printable character or a space, else nothing.
    // The simulated Mac's key events carry no characters, so they are read off its keyboard, a
    // US layout.
    std::string charactersIgnoringModifiers() const;

    // NSEvent.mouseLocation (y up from the bottom of the primary screen), pressedMouseButtons
    // and modifierFlags, read from the session now; zero when simmac cannot be asked.
    static CGPoint mouseLocation(simmac::MachineAccess& machine);
    static std::uint32_t pressedMouseButtons(simmac::MachineAccess& machine);
    static NSEventModifierFlags currentModifierFlags(simmac::MachineAccess& machine);

private:
    explicit NSEvent(CGEventRef event) : cgEvent_(std::move(event)) {}
    CGEventRef cgEvent_;
};

// NSEvent's global and local event monitors of one process. Handlers run on the main queue.
// A monitor the system does not install gives no token.
class NSEventMonitors {
public:
    using Token = int;
    using GlobalHandler = std::function<void(const NSEvent&)>;
    // The event to hand on to the application, or none to swallow it.
    using LocalHandler = std::function<std::optional<NSEvent>(const NSEvent&)>;

    NSEventMonitors(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr mainQueue);
    ~NSEventMonitors();

    // addGlobalMonitorForEventsMatchingMask:handler: — events sent to other applications.
    std::optional<Token> addGlobalMonitorForEventsMatchingMask(NSEventMask mask, GlobalHandler handler);
    // addLocalMonitorForEventsMatchingMask:handler: — events sent to this application.
    std::optional<Token> addLocalMonitorForEventsMatchingMask(NSEventMask mask, LocalHandler handler);
    // removeMonitor:.
    void removeMonitor(Token token);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelvory
