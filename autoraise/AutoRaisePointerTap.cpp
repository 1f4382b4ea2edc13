/*
 * Follows the pointer and hands its position to one of two handlers: onTabletEvent_ for moves
 * whose source user data equals tabletEventMarker, onMove_ for the rest. Starting tries a
 * listen-only event tap and falls back to AppKit monitors; tap events arrive in callback, monitor
 * events in monitored, and both sort by the same marker. Either route reports top-left
 * coordinates. Stopping undoes the route in use, so it can be started again.
 */
#include "autoraise/AutoRaisePointerTap.hpp"

#include <algorithm>

#include "app/TabletEventMarker.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/cg/RunLoop.hpp"

namespace kelvory {

AutoRaisePointerTap::AutoRaisePointerTap(std::shared_ptr<QuartzEventServices> events, std::shared_ptr<NSEventMonitors> monitors,
                                         std::shared_ptr<Application> application, DispatchEnvironment& dispatch, Handler onMove,
                                         Handler onTabletEvent)
    : events_(std::move(events)),
      monitorCenter_(std::move(monitors)),
      application_(std::move(application)),
      dispatch_(dispatch),
      onMove_(std::move(onMove)),
      onTabletEvent_(std::move(onTabletEvent)) {}

std::optional<AutoRaisePointerTap::Mode> AutoRaisePointerTap::start() {
    if (port_) return Mode::eventTap;
    if (!monitors_.empty()) return Mode::eventMonitors;
    // Needs a shared_ptr to own this object already: with an empty weak pointer the callbacks
    // would drop the moves.
    std::weak_ptr<AutoRaisePointerTap> weak = weak_from_this();
    port_ = events_->tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                               CGEventMaskBit(simmac::cgtype::mouseMoved),
                               [weak](CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
                                   auto self = weak.lock();
                                   return self ? self->callback(type, std::move(event)) : event;
                               },
                               this);
    if (port_) {
        source_ = port_->createRunLoopSource();
        if (source_) RunLoop::main(dispatch_)->addSource(source_);
        events_->tapEnable(port_, true);
        return Mode::eventTap;
    }
    // AppKit's global monitor sees events bound for other applications, the local one those bound
    // for Kelvory, so both are added. Getting one of them is enough to report eventMonitors.
    const NSEventMask mask = CGEventMaskBit(simmac::cgtype::mouseMoved);
    if (auto token = monitorCenter_->addGlobalMonitorForEventsMatchingMask(mask, [weak](const NSEvent& event) {
            if (auto self = weak.lock()) self->monitored(event);
        }))
        monitors_.push_back(*token);
    if (auto token = monitorCenter_->addLocalMonitorForEventsMatchingMask(mask, [weak](const NSEvent& event) -> std::optional<NSEvent> {
            if (auto self = weak.lock()) self->monitored(event);
            return event;
        }))
        monitors_.push_back(*token);
    if (monitors_.empty()) return std::nullopt;
    return Mode::eventMonitors;
}

void AutoRaisePointerTap::stop() {
    for (auto token : monitors_) monitorCenter_->removeMonitor(token);
    monitors_.clear();
    if (port_) {
        // The tap goes quiet and its source leaves the main run loop before the port is
        // invalidated. Resetting port_ is what lets start create a new tap.
        events_->tapEnable(port_, false);
        if (source_) RunLoop::main(dispatch_)->removeSource(source_);
        port_->invalidate();
        port_.reset();
        source_.reset();
    }
}

CGEventRef AutoRaisePointerTap::callback(CGEventType type, CGEventRef event) {
    if (!event) return event;
    // macOS announces through these types that it has switched the tap off; unless it is enabled
    // again, no more moves arrive.
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        if (port_) events_->tapEnable(port_, true);
        return event;
    }
    if (type == simmac::cgtype::mouseMoved) {
        const auto location = event->location();
        const auto marker = event->integerValueField(kCGEventSourceUserData);
        if (static_cast<std::uint64_t>(marker) == tabletEventMarker) onTabletEvent_(location.x, location.y);
        else onMove_(location.x, location.y);
    }
    return event;
}

void AutoRaisePointerTap::monitored(const NSEvent& event) {
    // Reads where the pointer is now, not the event's own location. An event without a CGEvent
    // can't show the marker and counts as an ordinary move.
    const auto location = currentLocation(*application_);
    const auto& quartz = event.cgEvent();
    if (quartz && static_cast<std::uint64_t>(quartz->integerValueField(kCGEventSourceUserData)) == tabletEventMarker)
        onTabletEvent_(location.x, location.y);
    else
        onMove_(location.x, location.y);
}

CGPoint AutoRaisePointerTap::currentLocation(const Application& application) {
    const auto appKit = NSEvent::mouseLocation(application.machine());
    const auto screens = Screen::screens(application);
    if (screens.empty()) return {appKit.x, -appKit.y};
    const auto& first = screens.front().frame;
    // Flips y around the first screen's top edge: on a screen 900 high at y 0, an AppKit y of 850
    // becomes 50.
    return {appKit.x, first.y + first.height - appKit.y};
}

std::vector<MenuBarZone> AutoRaisePointerTap::menuBarZones(const Application& application) {
    auto screens = Screen::screens(application);
    if (screens.empty()) return {};
    // When the displays share one space, only the first screen gets a strip.
    if (!Screen::screensHaveSeparateSpaces(application)) screens.resize(1);
    const auto& primary = screens.front().frame;
    std::vector<MenuBarZone> zones;
    for (const auto& screen : screens) {
        const auto& f = screen.frame;
        const auto& v = screen.visibleFrame;
        MenuBarZone zone;
        zone.screenFrame = {f.x, (primary.y + primary.height) - (f.y + f.height), f.width, f.height};
        // The largest of three heights wins: a frame ending at 900 with a visible frame ending at
        // 862 gives 38 if the inset is smaller, while no gap and no inset still give 24.
        zone.menuBarHeight = std::max({24.0, (f.y + f.height) - (v.y + v.height), screen.safeAreaTopInset});
        zones.push_back(zone);
    }
    return zones;
}

}  // namespace kelvory
