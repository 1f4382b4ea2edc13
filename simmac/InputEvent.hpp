#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// The Quartz event types, fields and flags as the platform numbers them.
namespace cgtype {
inline constexpr std::uint32_t null = 0;
inline constexpr std::uint32_t leftMouseDown = 1;
inline constexpr std::uint32_t leftMouseUp = 2;
inline constexpr std::uint32_t rightMouseDown = 3;
inline constexpr std::uint32_t rightMouseUp = 4;
inline constexpr std::uint32_t mouseMoved = 5;
inline constexpr std::uint32_t leftMouseDragged = 6;
inline constexpr std::uint32_t rightMouseDragged = 7;
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t systemDefined = 14;
inline constexpr std::uint32_t rotate = 18;
inline constexpr std::uint32_t beginGesture = 19;
inline constexpr std::uint32_t endGesture = 20;
inline constexpr std::uint32_t scrollWheel = 22;
inline constexpr std::uint32_t tabletPointer = 23;
inline constexpr std::uint32_t tabletProximity = 24;
inline constexpr std::uint32_t otherMouseDown = 25;
inline constexpr std::uint32_t otherMouseUp = 26;
inline constexpr std::uint32_t otherMouseDragged = 27;
inline constexpr std::uint32_t gesture = 29;
inline constexpr std::uint32_t magnify = 30;
inline constexpr std::uint32_t swipe = 31;
inline constexpr std::uint32_t smartMagnify = 32;
inline constexpr std::uint32_t quickLook = 33;
inline constexpr std::uint32_t pressure = 34;
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace cgtype

namespace cgfield {
inline constexpr int mouseEventNumber = 0;
inline constexpr int mouseEventClickState = 1;
inline constexpr int mouseEventPressure = 2;
inline constexpr int mouseEventButtonNumber = 3;
inline constexpr int mouseEventDeltaX = 4;
inline constexpr int mouseEventDeltaY = 5;
inline constexpr int mouseEventSubtype = 7;  // 3: the trackpad
inline constexpr int keyboardEventAutorepeat = 8;
inline constexpr int keyboardEventKeycode = 9;
inline constexpr int scrollWheelEventDeltaAxis1 = 11;
inline constexpr int scrollWheelEventDeltaAxis2 = 12;
inline constexpr int tabletEventPointButtons = 18;
inline constexpr int tabletEventPointPressure = 19;
inline constexpr int tabletEventDeviceID = 24;
inline constexpr int tabletProximityEventDeviceID = 31;
inline constexpr int tabletProximityEventVendorPointerType = 33;
inline constexpr int tabletProximityEventCapabilityMask = 36;
inline constexpr int tabletProximityEventPointerType = 37;
inline constexpr int tabletProximityEventEnterProximity = 38;
inline constexpr int eventSourceUnixProcessID = 41;
inline constexpr int eventSourceUserData = 42;
inline constexpr int eventSourceStateID = 45;
inline constexpr int scrollWheelEventIsContinuous = 88;
inline constexpr int scrollWheelEventPointDeltaAxis1 = 96;
inline constexpr int scrollWheelEventPointDeltaAxis2 = 97;
inline constexpr int highest = 255;
}  // namespace cgfield

namespace cgflag {
inline constexpr std::uint64_t alphaShift = 0x10000;  // Caps Lock
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t secondaryFn = 0x800000;
// The device-dependent bits of each side's key.
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftCommand = 0x8;
inline constexpr std::uint64_t rightCommand = 0x10;
inline constexpr std::uint64_t leftAlternate = 0x20;
inline constexpr std::uint64_t rightAlternate = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
}  // namespace cgflag

// Tap locations in the order an event meets them.
namespace cgtap {
inline constexpr int hid = 0;
inline constexpr int session = 1;
inline constexpr int annotatedSession = 2;
}  // namespace cgtap

// The mask bit of an event type (none for types of 64 and more).
inline std::uint64_t maskBit(std::uint32_t type) { return type < 64 ? std::uint64_t{1} << type : 0; }

// One Quartz event as simmac and its clients pass it: the type, the location (global
// display coordinates, y down), the flags, the numbered fields, and what AppKit reads of
// system-defined and pressure events.
struct InputEvent {
    using Value = std::variant<std::int64_t, double>;

    std::uint32_t type = cgtype::null;
    double x = 0, y = 0;
    std::uint64_t flags = 0;
    std::uint64_t timestamp = 0;  // nanoseconds of uptime
    std::map<int, Value> fields;
    int subtype = 0;          // system-defined: the AppKit subtype (8: auxiliary control buttons)
    std::int64_t data1 = 0;   // system-defined: the AppKit data1
    int stage = 0;            // pressure: the Force Touch stage
    double pressure = 0;      // pressure: 0…1 within the stage

    // Fields read as the platform reads them: a double field read as an integer is truncated
    // (and limited to the 64-bit range), an integer field read as a double is widened; an
    // unset field reads 0.
    std::int64_t integerField(int field) const;
    double doubleField(int field) const;
    void setIntegerField(int field, std::int64_t value) { fields[field] = value; }
    void setDoubleField(int field, double value) { fields[field] = value; }

    bool operator==(const InputEvent&) const = default;

    nlohmann::json toJSON() const;
    // Any JSON in: an event, or why it is not one.
    static std::expected<InputEvent, std::string> fromJSON(const nlohmann::json& value);
};

}  // namespace kelvory::simmac
