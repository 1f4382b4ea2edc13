/*
 * Turns pen output into Quartz events and posts them to the HID tap in the order given. makeEvent
 * builds either a tablet proximity event or a mouse event with tablet point fields; post calls it
 * for each entry and, under the warpAndPost strategy, moves the cursor to the point first. The
 * events share one private source, created with the poster.
 */
#include "tablet/app/TabletPenPoster.hpp"

#include "app/TabletEventMarker.hpp"
#include "tablet/app/TabletLog.hpp"
#include "tablet/app/TabletMouseEventTypes.hpp"
#include "tablet/app/TabletPointerLock.hpp"

namespace kelvory {
namespace {

// Quartz event types and fields the tablet writes.
constexpr CGEventType leftMouseDragged = 6, tabletProximity = 24;
constexpr CGEventField clickState = 1, pressureField = 2, subtype = 7, pointButtons = 18, pointPressure = 19,
                       pointDeviceID = 24, proximityDeviceID = 31, vendorPointerTypeField = 33,
                       capabilityMaskField = 36, pointerType = 37, enterProximity = 38;
constexpr std::int64_t tabletPointSubtype = 1, penPointerType = 1;

}  // namespace

TabletPenPoster::TabletPenPoster(std::shared_ptr<QuartzEventServices> events, std::shared_ptr<TabletPointerLock> pointer)
    : events_(std::move(events)), pointer_(std::move(pointer)) {
    // Posted events must not mute the real devices for a while after each post.
    source_ = events_->sourceCreate(kCGEventSourceStatePrivate);
    // A missing source is tolerated here; makeEvent then passes the null source on.
    if (source_) source_->localEventsSuppressionInterval = 0;
}

CGEventRef TabletPenPoster::makeEvent(const PenOutput::Event& event) {
    using Kind = PenOutput::Event::Kind;
    const auto marker = static_cast<std::int64_t>(tabletEventMarker);
    // Proximity only tells that the pen came or went, so this branch sets no position, pressure or
    // modifier flags.
    if (event.kind == Kind::proximity) {
        auto created = events_->create(source_);
        if (!created) return nullptr;
        created->setType(tabletProximity);
        created->setIntegerValueField(tabletEventMarkerField, marker);
        created->setIntegerValueField(enterProximity, event.entering ? 1 : 0);
        created->setIntegerValueField(pointerType, penPointerType);
        created->setIntegerValueField(capabilityMaskField, capabilityMask);
        created->setIntegerValueField(proximityDeviceID, static_cast<std::int64_t>(deviceID));
        created->setIntegerValueField(vendorPointerTypeField, vendorPointerType);
        return created;
    }
    // A kind that is not move, down or drag ends up as leftMouseUp.
    const CGEventType type = event.kind == Kind::move   ? mouseMoved
                             : event.kind == Kind::down ? leftMouseDown
                             : event.kind == Kind::drag ? leftMouseDragged
                                                        : leftMouseUp;
    auto created = events_->createMouseEvent(source_, type, {event.point.x, event.point.y}, kCGMouseButtonLeft);
    if (!created) return nullptr;
    const bool pressing = event.kind == Kind::down || event.kind == Kind::drag;
    // A move or an up carries zero pressure, whatever the event holds.
    const double pressure = pressing ? event.pressure : 0.0;
    created->setIntegerValueField(tabletEventMarkerField, marker);
    if (event.kind != Kind::move) created->setIntegerValueField(clickState, 1);
    // The same pressure goes into the mouse field and the tablet point field, so readers of either
    // agree. A drag at 0.6 writes 0.6 to both and button mask 1; the up after it writes 0 to all
    // three.
    created->setDoubleValueField(pressureField, pressure);
    // This subtype tells receivers that the mouse event carries tablet point data.
    created->setIntegerValueField(subtype, tabletPointSubtype);
    created->setIntegerValueField(pointButtons, pressing ? 1 : 0);
    created->setDoubleValueField(pointPressure, pressure);
    created->setIntegerValueField(pointDeviceID, static_cast<std::int64_t>(deviceID));
    // The source has private state, so the modifier keys held now are taken from the session;
    // otherwise strokes could miss a held Shift or Option.
    created->setFlags(events_->sourceFlagsState(kCGEventSourceStateCombinedSessionState));
    return created;
}

bool TabletPenPoster::post(std::span<const PenOutput::Event> events) {
    for (const auto& event : events) {
        auto created = makeEvent(event);
        if (!created) {
            tabletLog().error("Drawing mode: couldn't create a pen event");
            return false;
        }
        // Without a pointer lock nothing is warped. The warp comes before the post, so the cursor
        // is at the point when the event goes out.
        if (event.kind != PenOutput::Event::Kind::proximity && pointer_ &&
            pointer_->strategy() == TabletPointerLock::Strategy::warpAndPost) {
            const CGError error = events_->warpMouseCursorPosition({event.point.x, event.point.y});
            // A failed warp is only logged; the event is still posted and the batch goes on.
            if (error != 0) tabletLog().error("Drawing mode: warp failed (CGError %d)", error);
        }
        events_->post(kCGHIDEventTap, created);
    }
    return true;
}

}  // namespace kelvory
