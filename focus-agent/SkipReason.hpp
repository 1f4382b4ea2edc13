#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "focus-agent/FocusGeometry.hpp"
#include "focus-agent/RaiseSettings.hpp"

namespace kelvory {

// Why a rest does nothing. The first eleven kinds carry a text payload.
struct SkipReason {
    enum class Kind {
        conflictingApp, keepFocus, menuOpen, systemUI, ignoredApp, notAWindow, floatingWindow, frontmostTransient,
        raisesItself, accessibility, focusHelper,
        kelvoryInFront, mouseButtonDown, tabletDrawing, modifierHeld, modifierNotHeld, typing, menuBar, overMenu,
        ownWindow, noWindow, windowEdge, alreadyFocused, sameApp, wouldCoverFocused, notKeyable, focusedDialog,
        wouldCoverKelvory, stale,
    };
    Kind kind = Kind::stale;
    std::string payload;  // empty for the plain kinds

    SkipReason() = default;
    explicit SkipReason(Kind kind, std::string payload = {}) : kind(kind), payload(std::move(payload)) {}
    bool hasPayload() const { return kind <= Kind::focusHelper; }

    // The fixed English text shown to the user.
    std::string description() const;
    bool operator==(const SkipReason&) const = default;
};

// The outcome of the second stage of a rest.
struct Decision {
    enum class Kind { raise, focus, skip };
    Kind kind = Kind::skip;
    bool flag = false;  // raise: another app than the frontmost; focus: a switch within the frontmost app
    SkipReason reason;  // skip

    static Decision raise(bool otherApp) { return {Kind::raise, otherApp, {}}; }
    static Decision focus(bool sameApp) { return {Kind::focus, sameApp, {}}; }
    static Decision skip(SkipReason reason) { return {Kind::skip, false, std::move(reason)}; }
    static Decision skip(SkipReason::Kind kind, std::string payload = {}) { return skip(SkipReason(kind, std::move(payload))); }
    bool operator==(const Decision&) const = default;
};

// What the user is doing with keyboard and mouse at the moment of the check.
struct InputState {
    Modifiers modifiers;
    bool mouseButtonDown = false;
    double secondsSinceKeyDown = 0;
    double secondsSinceMovementStarted = 0;
    double secondsSinceTabletEvent = 0;

    // A key was pressed after the current movement began and within the grace.
    bool isTyping(double grace) const {
        return secondsSinceKeyDown < secondsSinceMovementStarted && secondsSinceKeyDown < grace;
    }
    bool operator==(const InputState&) const = default;
};

// One screen's menu-bar strip, y growing downward; it reaches 6 points below the bar.
struct MenuBarZone {
    FocusRect screenFrame;
    double menuBarHeight = 0;
    static constexpr double tolerance = 6;

    bool contains(FocusPoint p) const {
        return p.x >= screenFrame.minX() && p.x <= screenFrame.maxX() && p.y >= screenFrame.minY() &&
               p.y < screenFrame.minY() + menuBarHeight + tolerance;
    }
};

// Outside bundle identifiers the rules know by heart.
namespace BuiltInApps {
const std::vector<std::string>& systemUI();
const std::vector<std::string>& keepFocus();
}  // namespace BuiltInApps

// The first stage of a rest: input, settings, menu bar and frontmost application only.
namespace Preflight {
inline constexpr double tabletGrace = 0.5;

std::optional<SkipReason> check(const InputState& input, const RaiseSettings& settings,
                                const std::vector<MenuBarZone>& menuBars,
                                const std::optional<std::string>& frontmostBundleID,
                                const std::optional<std::string>& frontmostName, FocusPoint pointer,
                                const std::optional<std::string>& conflictingApp, bool pausedForOwnApp);
}  // namespace Preflight

}  // namespace kelvory
