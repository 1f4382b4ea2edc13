#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "displays/DisplayControlValues.hpp"
#include "displays/DisplaysSettings.hpp"
#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

enum class DisplayMediaKey { brightnessUp, brightnessDown, volumeUp, volumeDown, mute };
std::string toString(DisplayMediaKey key);
inline bool isBrightnessKey(DisplayMediaKey key) {
    return key == DisplayMediaKey::brightnessUp || key == DisplayMediaKey::brightnessDown;
}

// One decoded key event of the media-key tap.
struct DisplayMediaKeyPress {
    enum class Source { systemDefined, keyCode };
    DisplayMediaKey key = DisplayMediaKey::brightnessUp;
    bool isDown = true;
    bool isRepeat = false;
    Source source = Source::systemDefined;
    friend bool operator==(const DisplayMediaKeyPress&, const DisplayMediaKeyPress&) = default;
};

// A system-defined event of subtype 8 (auxiliary control buttons): the key type in bits 16-18,
// the state in bits 8-15 (0x0A down, 0x0B up), the repeat flag in bit 0; bits 19-31 must be
// clear. Bits above 31 are not looked at.
std::optional<DisplayMediaKeyPress> decodeSystemDefined(std::int64_t subtype, std::int64_t data1);
// A key-down (10) or key-up (11) with key code 144 or 145, the brightness keys.
std::optional<DisplayMediaKeyPress> decodeKeyEvent(std::uint32_t type, std::int64_t keyCode, std::int64_t autorepeat);

// Held modifiers among shift, control, option and command.
struct DisplayKeyModifiers {
    static constexpr std::uint8_t shift = 1, control = 2, option = 4, command = 8;
    std::uint8_t bits = 0;
    friend bool operator==(const DisplayKeyModifiers&, const DisplayKeyModifiers&) = default;
};

struct DisplayKeyRouteTarget {
    std::uint32_t displayID = 0;
    CGRect bounds;  // global display coordinates, origin top-left of the main display
    bool brightnessControllable = false;
    friend bool operator==(const DisplayKeyRouteTarget&, const DisplayKeyRouteTarget&) = default;
};

struct DisplayKeyContext {
    DisplayBrightnessKeyTarget target = DisplayBrightnessKeyTarget::pointer;
    std::vector<DisplayKeyRouteTarget> displays;
    CGPoint pointer;
    std::optional<CGRect> frontmostWindow;
    std::optional<std::uint32_t> volumeDisplayID;
    friend bool operator==(const DisplayKeyContext&, const DisplayKeyContext&) = default;
};

struct DisplayKeyAction {
    enum class Kind { step, toggleMute };
    Kind kind = Kind::step;
    DisplayStepDirection direction = DisplayStepDirection::up;
    bool fine = false;
    friend bool operator==(const DisplayKeyAction&, const DisplayKeyAction&) = default;
};

struct DisplayKeyDecision {
    enum class Kind { brightness, volume, passThrough, consume };
    Kind kind = Kind::passThrough;
    std::vector<std::uint32_t> displayIDs;  // brightness: never empty; volume: exactly one
    DisplayKeyAction action;
    static DisplayKeyDecision passThrough() { return {}; }
    static DisplayKeyDecision consume() { return {Kind::consume, {}, {}}; }
    friend bool operator==(const DisplayKeyDecision&, const DisplayKeyDecision&) = default;
};

using DisplayBoundsList = std::vector<std::pair<std::uint32_t, CGRect>>;

// The first display whose bounds hold the point (left and top edges in, right and bottom out).
std::optional<std::uint32_t> displayID(CGPoint point, const DisplayBoundsList& displays);
// The display sharing the largest area with the rectangle; equal areas go to the earlier one.
std::optional<std::uint32_t> displayIDOverlapping(const CGRect& rect, const DisplayBoundsList& displays);
std::vector<std::uint32_t> brightnessTargets(const DisplayKeyContext& context);

// Decides each media-key event and pairs downs with ups, so a press is swallowed or passed as
// a whole. One press often arrives twice (a system-defined event and a key code); the second
// copy, within 0.05 s, is swallowed. Used under the tap's lock.
class DisplayKeyRouter {
public:
    static constexpr double duplicateWindow = 0.05;

    DisplayKeyDecision handle(const DisplayMediaKeyPress& press, DisplayKeyModifiers modifiers,
                              const DisplayKeyContext& context, double now);
    static DisplayKeyDecision decide(DisplayMediaKey key, DisplayKeyModifiers modifiers, const DisplayKeyContext& context);

private:
    using SourcedKey = std::pair<DisplayMediaKey, DisplayMediaKeyPress::Source>;
    std::set<SourcedKey> swallowedDowns_;
    std::map<DisplayMediaKey, std::pair<DisplayMediaKeyPress::Source, double>> armed_;
};

}  // namespace kelvory
