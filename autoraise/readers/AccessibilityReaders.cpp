/*
 * Finds the window around an element or under a point by combining Accessibility attributes with
 * the on-screen window list. From an element, windowOf tries the role, then the AXWindow
 * attribute, then the chain of parents. From a point, windowAt picks an entry out of a list such
 * as windowList returns, then looks through the owning application's AXWindows for a frame that
 * agrees with that entry's bounds. Both paths rest on small attribute helpers that turn a failed
 * copy or an unexpected type into an empty result, and nothing is kept between calls.
 */
#include "autoraise/readers/AccessibilityReaders.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/ax/CFType.hpp"
#include "platform/cg/WindowList.hpp"

namespace kelvory::AccessibilityReaders {
namespace {

// A width or height may be negative, so the edges come from comparing both ends: x 100 with width
// -40 spans 60 to 100.
double minX(const CGRect& r) { return std::min(r.origin.x, r.origin.x + r.size.width); }
double minY(const CGRect& r) { return std::min(r.origin.y, r.origin.y + r.size.height); }
double maxX(const CGRect& r) { return std::max(r.origin.x, r.origin.x + r.size.width); }
double maxY(const CGRect& r) { return std::max(r.origin.y, r.origin.y + r.size.height); }

// The left and top edges are inside, the right and bottom ones are not.
bool contains(const CGRect& r, CGPoint p) { return p.x >= minX(r) && p.x < maxX(r) && p.y >= minY(r) && p.y < maxY(r); }

// A difference of exactly one point still matches: 100 and 101 agree, 100 and 101.5 do not.
bool within(double a, double b) { return std::fabs(a - b) <= 1.0; }

}  // namespace

std::optional<std::string> stringAttribute(const AXUIElement& element, const std::string& name) {
    auto value = element.copyAttributeValue(name);
    // The copy can succeed and still hold another type, so both tests must pass before the
    // dereference below.
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::optional<AXUIElement> elementAttribute(const AXUIElement& element, const std::string& name) {
    auto value = element.copyAttributeValue(name);
    if (!value || !value->element()) return std::nullopt;
    return *value->element();
}

CGRect axFrame(const AXUIElement& element) {
    CGRect frame;
    // Position and size are read separately, so one can fail alone; a size left at zero then fails
    // windowAt's match for entries more than a point wide or high.
    if (auto position = element.copyAttributeValue("AXPosition"); position && position->axValue())
        if (auto p = position->axValue()->point()) frame.origin = *p;
    if (auto size = element.copyAttributeValue("AXSize"); size && size->axValue())
        if (auto s = size->axValue()->size()) frame.size = *s;
    return frame;
}

std::string axErrorText(AXError result) {
    switch (result) {
        case kAXErrorSuccess: return "ok";
        case kAXErrorFailure: return "failure";
        case kAXErrorIllegalArgument: return "illegal argument";
        case kAXErrorInvalidUIElement: return "invalid element";
        case kAXErrorCannotComplete: return "cannot complete";
        case kAXErrorAttributeUnsupported: return "attribute unsupported";
        case kAXErrorActionUnsupported: return "action unsupported";
        case kAXErrorNotImplemented: return "not implemented";
        case kAXErrorAPIDisabled: return "API disabled";
        case kAXErrorNoValue: return "no value";
        default: return "error " + std::to_string(result);
    }
}

std::vector<WindowInfo> windowList(simmac::MachineAccess& machine) {
    auto list = CGWindowListCopyWindowInfo(machine, kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                           kCGNullWindowID);
    // A missing list and an empty screen look the same to the caller.
    if (!list) return {};
    return WindowInfo::entriesOf(*list);
}

std::vector<LateRaiseCheck::StackedWindow> stackedWindows(const std::vector<WindowInfo>& list) {
    // The order of the input is kept, so position in the result still tells which window is in
    // front.
    std::vector<LateRaiseCheck::StackedWindow> stacked;
    stacked.reserve(list.size());
    for (const auto& w : list)
        stacked.push_back({.number = w.number,
                           .layer = w.layer,
                           .alpha = w.alpha,
                           .bounds = {w.bounds.origin.x, w.bounds.origin.y, w.bounds.size.width, w.bounds.size.height}});
    return stacked;
}

std::optional<AXUIElement> windowOf(const AXUIElement& element, const std::optional<std::string>& role) {
    if (role == "AXWindow") return element;
    // The attribute's answer counts only if its own role is AXWindow; otherwise the parent walk
    // below decides.
    if (auto window = elementAttribute(element, "AXWindow"); window && stringAttribute(*window, "AXRole") == "AXWindow")
        return window;
    AXUIElement current = element;
    for (int step = 0; step < parentWalkLimit; ++step) {
        auto parent = elementAttribute(current, "AXParent");
        if (!parent) return std::nullopt;
        const auto parentRole = stringAttribute(*parent, "AXRole");
        if (parentRole == "AXWindow") return parent;
        // An application is above its windows in the hierarchy, so going further up could not find
        // one.
        if (parentRole == "AXApplication") return std::nullopt;
        current = *parent;
    }
    return std::nullopt;
}

std::optional<std::pair<std::int32_t, AXUIElement>> windowAt(const AXContext& accessibility, const std::vector<WindowInfo>& list,
                                                             CGPoint point, std::int32_t ownPID) {
    // The first match is the front-most one only because the list runs front to back; a reordered
    // list would give a covered window.
    const auto entry = std::ranges::find_if(
        list, [&](const WindowInfo& w) { return w.layer == 0 && w.alpha > 0 && contains(w.bounds, point); });
    // An own window over the point ends the search instead of letting the window behind it be
    // chosen.
    if (entry == list.end() || entry->pid == ownPID) return std::nullopt;
    const auto application = accessibility.createApplication(entry->pid);
    // Set before the AXWindows request, so that an application that does not answer holds the
    // caller only briefly.
    application.setMessagingTimeout(applicationTimeout);
    auto windows = application.copyAttributeValue("AXWindows");
    if (!windows || !windows->array()) return std::nullopt;
    for (const auto& value : *windows->array()) {
        const auto* window = value.element();
        if (!window) continue;
        const auto frame = axFrame(*window);
        // The match is by geometry alone, with sizes compared as absolute values; if two windows
        // share a frame, the first in AXWindows order wins.
        if (within(minX(frame), minX(entry->bounds)) && within(minY(frame), minY(entry->bounds)) &&
            within(std::fabs(frame.size.width), std::fabs(entry->bounds.size.width)) &&
            within(std::fabs(frame.size.height), std::fabs(entry->bounds.size.height)))
            return std::pair{entry->pid, *window};
    }
    return std::nullopt;
}

}  // namespace kelvory::AccessibilityReaders
