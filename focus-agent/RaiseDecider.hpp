#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "focus-agent/FocusGeometry.hpp"
#include "focus-agent/RaiseSettings.hpp"
#include "focus-agent/SkipReason.hpp"

namespace kelvory {

// What Accessibility tells about one window.
struct WindowFacts {
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    FocusRect frame;
    std::optional<std::string> title;
    bool operator==(const WindowFacts&) const = default;
};

// Everything the decider needs about one rest.
struct HitFacts {
    FocusPoint pointer;
    std::optional<std::string> hitRole;
    std::int32_t ownerPID = 0;
    std::optional<std::string> ownerBundleID;
    std::optional<std::string> ownerName;
    bool isOwnProcess = false;
    std::optional<WindowFacts> window;
    std::optional<std::string> openMenuOwner;
    std::optional<std::int32_t> frontmostPID;
    std::optional<std::string> frontmostName;
    bool frontmostIsAccessory = false;
    std::optional<WindowFacts> focusedWindow;
    bool hoveredIsFocused = false;
    std::optional<std::uint32_t> windowID;
    bool ownerIsBackgroundOnly = false;
    bool ownerRaisesItself = false;
    bool operator==(const HitFacts&) const = default;
};

// The second stage of a rest: what to do with the window under the pointer.
namespace RaiseDecider {

const std::set<std::string>& menuRoles();
const std::set<std::string>& windowSubroles();
const std::set<std::string>& transientSubroles();

Decision decide(const HitFacts& facts, const RaiseSettings& settings);
bool isTransient(const WindowFacts& focused, bool frontmostIsAccessory);
// The focused frame lies strictly inside the hovered one (it would be hidden completely).
bool wouldCover(const FocusRect& focused, const FocusRect& hovered);

}  // namespace RaiseDecider

}  // namespace kelvory
