/*
 * Gives the simulator's input records the shape of Quartz events. A CGEvent wraps one
 * simmac::InputEvent; its accessors read and write that record directly, and each write to it also
 * raises a flag that tells whether the event still matches what it was made from. CGEventRef is a
 * shared pointer, so copies of a reference see the same edits and the same flag.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ax/CGGeometry.hpp"
#include "platform/cg/CGError.hpp"
#include "simmac/InputEvent.hpp"

namespace kelvory {

// Quartz event services' values, numbered as the platform numbers them.
using CGEventType = std::uint32_t;
using CGEventField = int;
using CGEventFlags = std::uint64_t;
using CGEventMask = std::uint64_t;
using CGEventTapLocation = int;
using CGDirectDisplayID = std::uint32_t;
using CGKeyCode = std::uint16_t;

enum CGEventTapPlacement : int { kCGHeadInsertEventTap = 0, kCGTailAppendEventTap = 1 };
enum CGEventTapOptions : int { kCGEventTapOptionDefault = 0, kCGEventTapOptionListenOnly = 1 };
enum CGMouseButton : int { kCGMouseButtonLeft = 0, kCGMouseButtonRight = 1, kCGMouseButtonCenter = 2 };
enum CGEventSourceStateID : int {
    kCGEventSourceStatePrivate = -1,
    kCGEventSourceStateCombinedSessionState = 0,
    kCGEventSourceStateHIDSystemState = 1,
};

// The tap locations, and the event types and fields below that name simmac, take their numbers
// from there, so a value can pass between a CGEvent and its record without translation.
inline constexpr CGEventTapLocation kCGHIDEventTap = simmac::cgtap::hid;
inline constexpr CGEventTapLocation kCGSessionEventTap = simmac::cgtap::session;
inline constexpr CGEventTapLocation kCGAnnotatedSessionEventTap = simmac::cgtap::annotatedSession;
inline constexpr CGEventType kCGEventTapDisabledByTimeout = simmac::cgtype::tapDisabledByTimeout;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = simmac::cgtype::tapDisabledByUserInput;
inline constexpr CGEventType kCGAnyInputEventType = 0xFFFFFFFF;
inline constexpr CGEventField kCGEventSourceUnixProcessID = simmac::cgfield::eventSourceUnixProcessID;
inline constexpr CGEventField kCGEventSourceUserData = simmac::cgfield::eventSourceUserData;
inline constexpr CGDirectDisplayID kCGMainDisplayID = 1;

// Type 10, for example, gives 1 << 10 = 1024. Shifting a 64-bit value by 64 or more is undefined,
// so larger types such as kCGAnyInputEventType give 0 and select nothing.
inline constexpr CGEventMask CGEventMaskBit(CGEventType type) { return type < 64 ? CGEventMask{1} << type : 0; }

// One Quartz event (a CGEventRef's object). Not shared between threads while it changes.
class CGEvent {
public:
    CGEvent() = default;
    // An event made from a record starts out unchanged, whatever the record holds.
    explicit CGEvent(simmac::InputEvent record) : record_(std::move(record)) {}

    CGEventType type() const { return record_.type; }
    // Like the other setters of the record, this marks the event changed even when the new value
    // equals the old one.
    void setType(CGEventType type) { record_.type = type, changed_ = true; }
    CGPoint location() const { return {record_.x, record_.y}; }
    void setLocation(CGPoint point) { record_.x = point.x, record_.y = point.y, changed_ = true; }
    CGEventFlags flags() const { return record_.flags; }
    void setFlags(CGEventFlags flags) { record_.flags = flags, changed_ = true; }
    std::uint64_t timestamp() const { return record_.timestamp; }
    std::int64_t integerValueField(CGEventField field) const { return record_.integerField(field); }
    double doubleValueField(CGEventField field) const { return record_.doubleField(field); }
    void setIntegerValueField(CGEventField field, std::int64_t value) { record_.setIntegerField(field, value), changed_ = true; }
    void setDoubleValueField(CGEventField field, double value) { record_.setDoubleField(field, value), changed_ = true; }

    const simmac::InputEvent& record() const { return record_; }
    // Marks the event changed before the caller has written anything, so record() is the one to
    // use for reading. A reference kept past markUnchanged() can still alter the record without
    // raising the flag again.
    simmac::InputEvent& mutableRecord() { return changed_ = true, record_; }
    // Whether anything was set since the event was made or handed to a tap.
    bool changed() const { return changed_; }
    void markUnchanged() { changed_ = false; }

    // How long posting this event mutes the devices: its source's interval (none without one).
    double suppressionInterval() const { return suppressionInterval_; }
    // Kept beside the record rather than in it, so setting it does not mark the event changed.
    void setSuppressionInterval(double seconds) { suppressionInterval_ = seconds; }

private:
    simmac::InputEvent record_;
    bool changed_ = false;
    double suppressionInterval_ = 0;
};

using CGEventRef = std::shared_ptr<CGEvent>;

}  // namespace kelvory
