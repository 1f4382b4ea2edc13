/*
 * Creates the event tap, feeds it from the main run loop and sorts what comes through. Events that
 * aren't the trackpad's business pass on; the others are swallowed by returning null. Ordinary
 * trackpad events reach the handler inside the callback, while another device or a disabled tap is
 * reported later through the main queue, since those make the session end drawing mode.
 */
#include "tablet/app/TabletEventTap.hpp"

#include "platform/cg/NSEvent.hpp"
#include "platform/cg/RunLoop.hpp"
#include "tablet/app/TabletMouseEventTypes.hpp"
#include "tablet/pipeline/TabletEventPolicy.hpp"

namespace kelvory {
namespace {

constexpr CGEventType leftDragged = 6, rightDragged = 7, otherDragged = 27, pressureType = 34;
constexpr CGEventField subtypeField = 7, continuousScrollField = 88;

}  // namespace

TabletEventTap::TabletEventTap(std::shared_ptr<QuartzEventServices> events, std::shared_ptr<RunLoop> mainRunLoop,
                               DispatchQueuePtr mainQueue, int processID)
    : events_(std::move(events)), mainRunLoop_(std::move(mainRunLoop)), mainQueue_(std::move(mainQueue)),
      processID_(processID) {}

bool TabletEventTap::install(Handler handler) {
    if (port_) return true;
    handler_ = std::move(handler);
    // Weak, so the tap's callback doesn't keep this object alive; once it is gone, events pass
    // unchanged.
    std::weak_ptr<TabletEventTap> weakSelf = weak_from_this();
    auto port = events_->tapCreate(
        kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, TabletEventPolicy::eventMask,
        [weakSelf](CGEventTapProxy, CGEventType type, CGEventRef event, void*) -> CGEventRef {
            auto self = weakSelf.lock();
            return self ? self->callback(type, event) : event;
        },
        nullptr);
    if (!port) {
        handler_ = nullptr;
        return false;
    }
    source_ = port->createRunLoopSource();
    mainRunLoop_->addSource(source_);
    events_->tapEnable(port, true);
    // Stored last, so isInstalled() turns true when the source is in place and the tap enabled.
    port_ = std::move(port);
    return true;
}

// Harmless when nothing is installed. Clearing the handler also drops reports still queued, unless
// another install() comes before they run.
void TabletEventTap::remove() {
    if (port_) {
        events_->tapEnable(port_, false);
        port_->invalidate();
    }
    if (source_) mainRunLoop_->removeSource(source_);
    port_ = nullptr;
    source_ = nullptr;
    handler_ = nullptr;
}

void TabletEventTap::report(TabletTappedEvent::Kind kind) {
    // Later, from the main queue, so the handler may remove the tap.
    mainQueue_->async([weakSelf = weak_from_this(), kind] {
        auto self = weakSelf.lock();
        if (self && self->handler_) self->handler_(TabletTappedEvent{kind});
    });
}

CGEventRef TabletEventTap::callback(CGEventType type, const CGEventRef& event) {
    using Kind = TabletTappedEvent::Kind;
    // Comes before the null check because these notices are about the tap itself and carry no
    // input to examine.
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        report(Kind::tapDisabled);
        return event;
    }
    if (!event) return event;
    if (static_cast<std::uint64_t>(event->integerValueField(kCGEventSourceUserData)) == TabletEventPolicy::marker)
        return event;
    if (event->integerValueField(kCGEventSourceUnixProcessID) == processID_) return event;
    if (!TabletEventPolicy::isTapped(type)) return event;

    const auto subtype = event->integerValueField(subtypeField);
    const bool continuous = event->integerValueField(continuousScrollField) != 0;
    // Swallowed as well as reported, so the other device's first event doesn't reach applications.
    if (PointerDevicePolicy::isOtherDevice(type, subtype, continuous, false)) {
        report(Kind::otherDevice);
        return nullptr;
    }
    // Keeps Kind::other for types not listed below and for a pressure event that yields no
    // NSEvent; these are swallowed too.
    TabletTappedEvent seen;
    switch (type) {
        case leftMouseDown: seen.kind = Kind::buttonDown; break;
        case leftMouseUp: seen.kind = Kind::buttonUp; break;
        case mouseMoved:
        case leftDragged:
        case rightDragged:
        case otherDragged: seen.kind = Kind::trackpadMotion; break;
        case pressureType:
            if (auto appKit = NSEvent::eventWithCGEvent(event)) {
                seen = {Kind::pressure, appKit->stage(), static_cast<double>(appKit->pressure())};
            }
            break;
        default: break;
    }
    if (handler_) {
        // A copy, because the handler may call remove(), which would otherwise destroy the
        // function while it runs.
        auto handler = handler_;
        handler(seen);
    }
    return nullptr;
}

}  // namespace kelvory
