/*
 * Decides from input, settings, menu bars and the frontmost application alone whether a rest may
 * go on, and words the reason when it may not. The check walks a fixed sequence of tests and
 * returns at the first that applies, so the order settles which reason is reported when several
 * hold. A returned reason is a kind plus an optional name, which the description later turns into
 * one sentence. The built-in identifier lists are constant, and one of them joins the user's own
 * list in the last test of the check.
 */
#include "focus-agent/SkipReason.hpp"

namespace kelvory {

// The payload appears only in the first eleven kinds; the other sentences are fixed and ignore it.
// There is no default case, so a compiler with switch warnings on can point out a new kind that
// has no text.
std::string SkipReason::description() const {
    const auto& p = payload;
    switch (kind) {
    case Kind::conflictingApp: return p + " is running";
    case Kind::keepFocus: return p + " keeps the focus";
    case Kind::menuOpen: return "a menu or popover of " + p + " is open";
    case Kind::systemUI: return p + " is part of macOS";
    case Kind::ignoredApp: return p + " is in Never Raise";
    case Kind::notAWindow: return "the element is not a window (" + p + ")";
    case Kind::floatingWindow: return "it is a floating panel (" + p + ")";
    case Kind::frontmostTransient: return p + " shows a popover or panel";
    case Kind::raisesItself: return p + " brings its own window forward when focused, so focus-only leaves it alone";
    case Kind::accessibility: return "Accessibility: " + p;
    case Kind::focusHelper: return "the focus helper " + p;
    case Kind::kelvoryInFront: return "paused: Kelvory's own window is in front";
    case Kind::mouseButtonDown: return "a mouse button is down";
    case Kind::tabletDrawing: return "the Trackpad Tablet is drawing";
    case Kind::modifierHeld: return "the modifier key is held";
    case Kind::modifierNotHeld: return "the modifier key is not held";
    case Kind::typing: return "you were typing";
    case Kind::menuBar: return "the pointer is in the menu bar";
    case Kind::overMenu: return "the pointer is on a menu or the Dock";
    case Kind::ownWindow: return "it is a Kelvory window";
    case Kind::noWindow: return "there is no window under the pointer";
    case Kind::windowEdge: return "the pointer is on a window's edge";
    case Kind::alreadyFocused: return "the window already has the focus";
    case Kind::sameApp: return "same app, and raising within an app is off";
    case Kind::wouldCoverFocused: return "it would cover the focused window";
    case Kind::notKeyable: return "the window can't take the keyboard focus";
    case Kind::focusedDialog: return "a dialog has the focus";
    case Kind::wouldCoverKelvory: return "raising it would cover Kelvory's window";
    case Kind::stale: return "the pointer moved on";
    }
    // Reached only if kind holds a value outside the enumerators, since each of them returns
    // above.
    return {};
}

namespace BuiltInApps {

// The list is built on the first call and lives until exit, so the returned reference stays valid.
const std::vector<std::string>& systemUI() {
    static const std::vector<std::string> list = {
        "com.apple.dock", "com.apple.WindowManager", "com.apple.controlcenter", "com.apple.notificationcenterui",
        "com.apple.Spotlight", "com.apple.systemuiserver", "com.apple.screencaptureui", "com.apple.PIPAgent",
        "com.apple.AssistiveControl", "com.apple.CharacterPaletteIM", "com.apple.PressAndHold",
        "com.apple.TextInputMenuAgent", "com.apple.loginwindow", "com.apple.ScreenSaver.Engine"};
    return list;
}

// Overlaps with systemUI() without containing it: the picture-in-picture agent, for one, is only
// in that list. An identifier meant for both must be added to both.
const std::vector<std::string>& keepFocus() {
    static const std::vector<std::string> list = {
        "com.apple.screencaptureui", "com.apple.SecurityAgent", "com.apple.coreservices.uiagent",
        "com.apple.UserNotificationCenter", "com.apple.Spotlight", "com.apple.controlcenter",
        "com.apple.notificationcenterui", "com.apple.dock", "com.apple.WindowManager", "com.apple.AssistiveControl",
        "com.apple.CharacterPaletteIM", "com.apple.PressAndHold", "com.apple.loginwindow",
        "com.apple.ScreenSaver.Engine", "com.raycast.macos", "com.runningwithcrayons.Alfred"};
    return list;
}

}  // namespace BuiltInApps

namespace Preflight {

std::optional<SkipReason> check(const InputState& input, const RaiseSettings& settings,
                                const std::vector<MenuBarZone>& menuBars,
                                const std::optional<std::string>& frontmostBundleID,
                                const std::optional<std::string>& frontmostName, FocusPoint pointer,
                                const std::optional<std::string>& conflictingApp, bool pausedForOwnApp) {
    using Kind = SkipReason::Kind;
    // Tested first, so a conflicting application hides every later reason.
    if (conflictingApp) return SkipReason(Kind::conflictingApp, *conflictingApp);
    if (pausedForOwnApp) return SkipReason(Kind::kelvoryInFront);
    if (input.mouseButtonDown) return SkipReason(Kind::mouseButtonDown);
    // The comparison is strict: 0.49 seconds skips, 0.5 passes. A default InputState holds 0 here
    // and so counts as drawing.
    if (input.secondsSinceTabletEvent < tabletGrace) return SkipReason(Kind::tabletDrawing);
    // With no key chosen the mode has no effect. Otherwise "required" skips while the key is up
    // and "pauses" skips while it is down.
    if (settings.modifierKey != ModifierKey::none) {
        const bool held = input.modifiers.contains(flag(settings.modifierKey));
        if (settings.modifierMode == ModifierMode::required && !held) return SkipReason(Kind::modifierNotHeld);
        if (settings.modifierMode == ModifierMode::pauses && held) return SkipReason(Kind::modifierHeld);
    }
    // With a grace of 0.5, a key pressed 0.2 seconds ago skips if the movement began 1 second ago,
    // but not if it began 0.1 seconds ago.
    if (settings.waitWhileTyping && input.isTyping(settings.typingGrace)) return SkipReason(Kind::typing);
    for (const auto& zone : menuBars)
        if (zone.contains(pointer)) return SkipReason(Kind::menuBar);
    // The argument of value_or is evaluated even when a name is present, so a match here has to
    // mean that the identifier holds a value.
    if (AppList::contains(frontmostBundleID, BuiltInApps::keepFocus()) ||
        AppList::contains(frontmostBundleID, settings.keepFocus))
        return SkipReason(Kind::keepFocus, frontmostName.value_or(*frontmostBundleID));
    return std::nullopt;
}

}  // namespace Preflight

}  // namespace kelvory
