/*
 * Turns the facts about the spot under the pointer into one decision: skip with a reason, raise or
 * focus. decide returns at the first check that applies, so the order of the checks settles which
 * reason is reported. Checks shared by both modes come first; raise mode then returns, and only
 * focus-only mode reaches the remaining ones.
 */
#include "focus-agent/RaiseDecider.hpp"

#include "focus-agent/FocusText.hpp"

namespace kelvory::RaiseDecider {

const std::set<std::string>& menuRoles() {
    static const std::set<std::string> roles = {"AXMenu", "AXMenuItem", "AXMenuBar", "AXMenuBarItem", "AXDockItem"};
    return roles;
}

const std::set<std::string>& windowSubroles() {
    static const std::set<std::string> roles = {"AXStandardWindow", "AXDialog"};
    return roles;
}

const std::set<std::string>& transientSubroles() {
    static const std::set<std::string> roles = {"AXSystemDialog", "AXSystemFloatingWindow", "AXFloatingWindow"};
    return roles;
}

namespace {

std::string ownerName(const HitFacts& facts) {
    if (facts.ownerName) return *facts.ownerName;
    if (facts.ownerBundleID) return *facts.ownerBundleID;
    return "pid " + std::to_string(facts.ownerPID);
}

bool inList(const std::string& identifier, const std::vector<std::string>& list) {
    for (const auto& entry : list)
        if (FocusText::equalIgnoringCase(entry, identifier)) return true;
    return false;
}

}  // namespace

Decision decide(const HitFacts& facts, const RaiseSettings& settings) {
    using Kind = SkipReason::Kind;
    if (facts.openMenuOwner) return Decision::skip(Kind::menuOpen, *facts.openMenuOwner);
    if (facts.hitRole && menuRoles().contains(*facts.hitRole)) return Decision::skip(Kind::overMenu);
    if (facts.isOwnProcess) return Decision::skip(Kind::ownWindow);
    if (facts.ownerBundleID) {
        // An application on both lists is reported as system UI, since the built-in list is asked
        // first. Without a bundle ID neither list can exclude the owner.
        if (inList(*facts.ownerBundleID, BuiltInApps::systemUI())) return Decision::skip(Kind::systemUI, ownerName(facts));
        if (inList(*facts.ownerBundleID, settings.neverRaise)) return Decision::skip(Kind::ignoredApp, ownerName(facts));
    }
    if (!facts.window) return Decision::skip(Kind::noWindow);
    const auto& window = *facts.window;
    if (!window.role) return Decision::skip(Kind::notAWindow, "no role");
    if (*window.role != "AXWindow") return Decision::skip(Kind::notAWindow, *window.role);
    // A missing subrole passes; only one that is present and not in the set is refused.
    if (window.subrole && !windowSubroles().contains(*window.subrole))
        return Decision::skip(Kind::floatingWindow, *window.subrole);
    if (!window.frame.contains(facts.pointer)) return Decision::skip(Kind::windowEdge);
    if (facts.hoveredIsFocused) return Decision::skip(Kind::alreadyFocused);

    bool sameApp = false;
    // An unknown front application counts as a different one, so raiseWithinSameApp doesn't apply.
    if (facts.frontmostPID && *facts.frontmostPID == facts.ownerPID) {
        if (!settings.raiseWithinSameApp) return Decision::skip(Kind::sameApp);
        sameApp = true;
    }
    if (facts.focusedWindow && isTransient(*facts.focusedWindow, facts.frontmostIsAccessory))
        return Decision::skip(Kind::frontmostTransient, facts.frontmostName.value_or("The front app"));

    if (settings.mode == RaiseMode::raise) {
        // In this mode covering the focused window blocks the raise across applications too;
        // focus-only mode checks it just within one application.
        if (facts.focusedWindow && wouldCover(facts.focusedWindow->frame, window.frame))
            return Decision::skip(Kind::wouldCoverFocused);
        return Decision::raise(!sameApp);
    }

    if (facts.ownerRaisesItself) return Decision::skip(Kind::raisesItself, ownerName(facts));
    if (facts.focusedWindow) {
        if (sameApp && wouldCover(facts.focusedWindow->frame, window.frame)) return Decision::skip(Kind::wouldCoverFocused);
        if (facts.focusedWindow->subrole == "AXDialog") return Decision::skip(Kind::focusedDialog);
    }
    // Only focusing needs a window ID; raise mode has already returned without asking for one.
    if (!facts.windowID || facts.ownerIsBackgroundOnly) return Decision::skip(Kind::notKeyable);
    return Decision::focus(sameApp);
}

bool isTransient(const WindowFacts& focused, bool frontmostIsAccessory) {
    if (focused.role == "AXPopover") return true;
    if (!focused.subrole) return frontmostIsAccessory;
    if (transientSubroles().contains(*focused.subrole)) return true;
    // A focused AXDialog is transient here for an accessory application, but not for a regular
    // one, where focus-only mode stops at the focusedDialog check instead.
    if (frontmostIsAccessory) return *focused.subrole != "AXStandardWindow";
    return false;
}

bool wouldCover(const FocusRect& f, const FocusRect& h) {
    if (!(f.width > 0) || !(f.height > 0)) return false;
    // All four comparisons are strict: a focused frame spanning 0 to 100 inside a hovered one
    // spanning 0 to 200 shares an edge and isn't covered.
    return f.minX() > h.minX() && f.minY() > h.minY() && f.maxX() < h.maxX() && f.maxY() < h.maxY();
}

}  // namespace kelvory::RaiseDecider
