/*
 * Turns raw media-key events into a decision: step some displays, toggle mute, swallow the event
 * or let it through. The two decoders reduce either event form to one DisplayMediaKeyPress, which
 * handle takes with the held modifiers, a context and the current time. It asks decide about a
 * down that is not a second copy, and decide finds the displays through brightnessTargets or the
 * context's volume display. What was swallowed and which copy is expected next live in the router,
 * so presses must reach handle in the order they arrive.
 */
#include "displays/DisplayKeyRouter.hpp"

#include <algorithm>

namespace kelvory {

std::string toString(DisplayMediaKey key) {
    switch (key) {
        case DisplayMediaKey::brightnessUp: return "brightnessUp";
        case DisplayMediaKey::brightnessDown: return "brightnessDown";
        case DisplayMediaKey::volumeUp: return "volumeUp";
        case DisplayMediaKey::volumeDown: return "volumeDown";
        case DisplayMediaKey::mute: return "mute";
    }
    return "mute";
}

// With subtype 8 and data1 0x20A01, the state byte is 0x0A (down), the key type is 2
// (brightnessUp) and bit 0 marks a repeat.
std::optional<DisplayMediaKeyPress> decodeSystemDefined(std::int64_t subtype, std::int64_t data1) {
    if (subtype != 8) return std::nullopt;
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(data1));
    // Without this test the three-bit mask below would fold larger key types onto known ones: type
    // 10 would read as 2, brightnessUp.
    if (bits >> 19) return std::nullopt;
    const auto state = (bits >> 8) & 0xFF;
    if (state != 0x0A && state != 0x0B) return std::nullopt;
    std::optional<DisplayMediaKey> key;
    switch ((bits >> 16) & 0x7) {
        case 0: key = DisplayMediaKey::volumeUp; break;
        case 1: key = DisplayMediaKey::volumeDown; break;
        case 2: key = DisplayMediaKey::brightnessUp; break;
        case 3: key = DisplayMediaKey::brightnessDown; break;
        case 7: key = DisplayMediaKey::mute; break;
        default: return std::nullopt;
    }
    const bool down = state == 0x0A;
    // An up is never reported as a repeat, even when bit 0 is set.
    return DisplayMediaKeyPress{*key, down, down && (bits & 1), DisplayMediaKeyPress::Source::systemDefined};
}

std::optional<DisplayMediaKeyPress> decodeKeyEvent(std::uint32_t type, std::int64_t keyCode, std::int64_t autorepeat) {
    if (type != 10 && type != 11) return std::nullopt;
    if (keyCode != 144 && keyCode != 145) return std::nullopt;
    return DisplayMediaKeyPress{keyCode == 144 ? DisplayMediaKey::brightnessUp : DisplayMediaKey::brightnessDown, type == 10,
                                autorepeat != 0, DisplayMediaKeyPress::Source::keyCode};
}

std::optional<std::uint32_t> displayID(CGPoint p, const DisplayBoundsList& displays) {
    // With half-open edges, side-by-side displays do not both claim their shared edge: for x
    // ranges 0 to 1920 and 1920 to 3840, x = 1920 belongs to the second.
    for (const auto& [id, b] : displays)
        if (p.x >= b.origin.x && p.x < b.origin.x + b.size.width && p.y >= b.origin.y && p.y < b.origin.y + b.size.height)
            return id;
    return std::nullopt;
}

std::optional<std::uint32_t> displayIDOverlapping(const CGRect& r, const DisplayBoundsList& displays) {
    std::optional<std::uint32_t> best;
    double bestArea = 0;
    for (const auto& [id, b] : displays) {
        const double width = std::min(r.origin.x + r.size.width, b.origin.x + b.size.width) - std::max(r.origin.x, b.origin.x);
        const double height = std::min(r.origin.y + r.size.height, b.origin.y + b.size.height) - std::max(r.origin.y, b.origin.y);
        // Both sides are tested before multiplying, because two negative overlaps would give a
        // positive area. The negated form also skips NaN.
        if (!(width > 0) || !(height > 0)) continue;
        const double area = width * height;
        if (!best || area > bestArea) {
            best = id;
            bestArea = area;
        }
    }
    return best;
}

// The display under the window or pointer decides even for allExternal: if it is not controllable
// the list is empty and the key passes through, although other displays could be stepped.
std::vector<std::uint32_t> brightnessTargets(const DisplayKeyContext& context) {
    DisplayBoundsList bounds;
    for (const auto& d : context.displays) bounds.emplace_back(d.displayID, d.bounds);
    std::optional<std::uint32_t> candidate;
    if (context.target == DisplayBrightnessKeyTarget::frontmostWindow && context.frontmostWindow)
        candidate = displayIDOverlapping(*context.frontmostWindow, bounds);
    // Also reached for frontmostWindow when there is no window or it overlaps no display.
    if (!candidate) candidate = displayID(context.pointer, bounds);
    if (!candidate) return {};
    const auto found = std::ranges::find(context.displays, *candidate, &DisplayKeyRouteTarget::displayID);
    if (found == context.displays.end() || !found->brightnessControllable) return {};
    if (context.target != DisplayBrightnessKeyTarget::allExternal) return {*candidate};
    std::vector<std::uint32_t> all;
    for (const auto& d : context.displays)
        if (d.brightnessControllable) all.push_back(d.displayID);
    return all;
}

DisplayKeyDecision DisplayKeyRouter::decide(DisplayMediaKey key, DisplayKeyModifiers modifiers, const DisplayKeyContext& context) {
    constexpr std::uint8_t fineChord = DisplayKeyModifiers::shift | DisplayKeyModifiers::option;
    // The chord must match exactly: shift with option is 5 and steps finely, while shift alone (1)
    // or the chord plus command (13) passes through.
    if (modifiers.bits != 0 && modifiers.bits != fineChord) return DisplayKeyDecision::passThrough();
    const bool fine = modifiers.bits == fineChord;
    const auto stepping = [&](DisplayStepDirection direction) {
        return DisplayKeyAction{DisplayKeyAction::Kind::step, direction, fine};
    };
    switch (key) {
        case DisplayMediaKey::brightnessUp:
        case DisplayMediaKey::brightnessDown: {
            auto targets = brightnessTargets(context);
            if (targets.empty()) return DisplayKeyDecision::passThrough();
            return {DisplayKeyDecision::Kind::brightness, std::move(targets),
                    stepping(key == DisplayMediaKey::brightnessUp ? DisplayStepDirection::up : DisplayStepDirection::down)};
        }
        case DisplayMediaKey::volumeUp:
        case DisplayMediaKey::volumeDown:
            if (!context.volumeDisplayID) return DisplayKeyDecision::passThrough();
            return {DisplayKeyDecision::Kind::volume, {*context.volumeDisplayID},
                    stepping(key == DisplayMediaKey::volumeUp ? DisplayStepDirection::up : DisplayStepDirection::down)};
        case DisplayMediaKey::mute:
            if (fine || !context.volumeDisplayID) return DisplayKeyDecision::passThrough();
            return {DisplayKeyDecision::Kind::volume, {*context.volumeDisplayID}, {DisplayKeyAction::Kind::toggleMute}};
    }
    return DisplayKeyDecision::passThrough();
}

// A system-defined down at 10.00 that is acted on arms the key-code source until 10.05. A key-code
// down at 10.02 is then consumed, and both ups are consumed too, since each source has its own
// entry in swallowedDowns_.
DisplayKeyDecision DisplayKeyRouter::handle(const DisplayMediaKeyPress& press, DisplayKeyModifiers modifiers,
                                            const DisplayKeyContext& context, double now) {
    const SourcedKey sourced{press.key, press.source};
    if (!press.isDown)
        return swallowedDowns_.erase(sourced) ? DisplayKeyDecision::consume() : DisplayKeyDecision::passThrough();
    if (const auto armed = armed_.find(press.key);
        armed != armed_.end() && armed->second.first == press.source && armed->second.second >= now) {
        // Disarming makes one arming swallow one copy; a further down goes to decide again.
        armed_.erase(armed);
        swallowedDowns_.insert(sourced);
        return DisplayKeyDecision::consume();
    }
    auto decision = decide(press.key, modifiers, context);
    if (decision.kind == DisplayKeyDecision::Kind::passThrough) {
        // A repeat may pass through after an earlier down was swallowed, for instance when a
        // modifier was added meanwhile. Dropping the entry lets the up follow that latest down.
        swallowedDowns_.erase(sourced);
        return decision;
    }
    swallowedDowns_.insert(sourced);
    const auto other = press.source == DisplayMediaKeyPress::Source::systemDefined ? DisplayMediaKeyPress::Source::keyCode
                                                                                   : DisplayMediaKeyPress::Source::systemDefined;
    armed_[press.key] = {other, now + duplicateWindow};
    return decision;
}

}  // namespace kelvory
