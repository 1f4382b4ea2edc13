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

std::optional<std::uint32_t> displayID(CGPoint p, const DisplayBoundsList& displays) {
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
        if (!(width > 0) || !(height > 0)) continue;
        const double area = width * height;
        if (!best || area > bestArea) {
            best = id;
            bestArea = area;
        }
    }
    return best;
}

std::vector<std::uint32_t> brightnessTargets(const DisplayKeyContext& context) {
    DisplayBoundsList bounds;
    for (const auto& d : context.displays) bounds.emplace_back(d.displayID, d.bounds);
    std::optional<std::uint32_t> candidate;
    if (context.target == DisplayBrightnessKeyTarget::frontmostWindow && context.frontmostWindow)
        candidate = displayIDOverlapping(*context.frontmostWindow, bounds);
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

DisplayKeyDecision DisplayKeyRouter::handle(const DisplayMediaKeyPress& press, DisplayKeyModifiers modifiers,
                                            const DisplayKeyContext& context, double now) {
    const SourcedKey sourced{press.key, press.source};
    if (!press.isDown)
        return swallowedDowns_.erase(sourced) ? DisplayKeyDecision::consume() : DisplayKeyDecision::passThrough();
    if (const auto armed = armed_.find(press.key);
        armed != armed_.end() && armed->second.first == press.source && armed->second.second >= now) {
        armed_.erase(armed);
        swallowedDowns_.insert(sourced);
        return DisplayKeyDecision::consume();
    }
    auto decision = decide(press.key, modifiers, context);
    if (decision.kind == DisplayKeyDecision::Kind::passThrough) {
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
