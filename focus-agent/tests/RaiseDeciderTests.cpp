/*
 * Checks the decision made once the facts about the window under the pointer are known: skip with
 * a reason, focus in place, or raise. Every case starts from facts that allow acting, changes a
 * few of them and compares the whole decision. The outcome depends on the mode as well as the
 * facts, since some obstacles matter for focusing and not for raising. The order of the checks
 * shows only where a case trips more than one. The covering rule is also tested directly, as a
 * function of two frames.
 */
#include <gtest/gtest.h>

#include "focus-agent/RaiseDecider.hpp"

namespace kelvory {
namespace {

using Kind = SkipReason::Kind;

// The default frame spans 100 to 500 on both axes, and the edge and covering cases are worked out
// from those numbers.
WindowFacts standardWindow(FocusRect frame = {100, 100, 400, 400}) {
    return {"AXWindow", "AXStandardWindow", frame, "Document"};
}

// A keyable window of another application under the pointer, nothing in the way.
HitFacts plainHit() {
    // The owner, process 312, differs from the frontmost process 400, so the plain case crosses
    // applications. Cases that want the same application set frontmostPID to 312.
    HitFacts facts;
    facts.pointer = {200, 200};
    facts.hitRole = "AXTextArea";
    facts.ownerPID = 312;
    facts.ownerBundleID = "org.example.editor";
    facts.ownerName = "Editor";
    facts.window = standardWindow();
    facts.frontmostPID = 400;
    facts.frontmostName = "Mail";
    // This frame starts at x = 600, clear of the hovered window that ends at 500, so the covering
    // check stays quiet until a case moves it.
    facts.focusedWindow = standardWindow({600, 100, 300, 300});
    facts.windowID = 77;
    return facts;
}

// Leaves every setting but these two at its default, so the Never Raise list is the default one.
RaiseSettings mode(RaiseMode m, bool withinSameApp = true) {
    RaiseSettings settings;
    settings.mode = m;
    settings.raiseWithinSameApp = withinSameApp;
    return settings;
}

TEST(RaiseDecider, DecidesTheDocumentedCases) {
    const auto focusOnly = mode(RaiseMode::focusOnly), raise = mode(RaiseMode::raise);
    struct Case {
        const char* name;
        // Receives a fresh copy of the plain facts and edits it in place. Optional facts are
        // removed with reset, which differs from setting them to an empty string.
        std::function<void(HitFacts&)> change;
        RaiseSettings settings;
        // The flag inside a decision has a different sense per mode. A raise carries true when
        // another application is in front and false within the same one, while a focus carries
        // true within the same application and false across two.
        Decision decision;
    };
    // The pointer counts as on the edge at x = 100 + 400 = 500 or y = 500, yet x = 100 and y = 100
    // are still inside. A focused window strictly inside the hovered one blocks a raise from any
    // application, but blocks a focus only within the same application. A missing window number,
    // or an owner that raises itself, stops focusing and leaves raising alone. A window must have
    // a role, whereas a missing subrole passes, except on the focused window of an accessory
    // application, where it counts as transient.
    const std::vector<Case> cases = {
        {"plain focus", [](HitFacts&) {}, focusOnly, Decision::focus(false)},
        {"plain raise", [](HitFacts&) {}, raise, Decision::raise(true)},
        {"open menu wins over own window", [](HitFacts& f) { f.openMenuOwner = "Finder"; f.isOwnProcess = true; }, focusOnly,
         Decision::skip(Kind::menuOpen, "Finder")},
        {"dock item", [](HitFacts& f) { f.hitRole = "AXDockItem"; }, focusOnly, Decision::skip(Kind::overMenu)},
        {"own window", [](HitFacts& f) { f.isOwnProcess = true; }, raise, Decision::skip(Kind::ownWindow)},
        {"system UI in capitals", [](HitFacts& f) { f.ownerBundleID = "COM.APPLE.DOCK"; f.ownerName = "Dock"; }, focusOnly,
         Decision::skip(Kind::systemUI, "Dock")},
        {"never raise", [](HitFacts& f) { f.ownerBundleID = "ORG.example.editor"; }, mode(RaiseMode::focusOnly), Decision::focus(false)},
        {"no window", [](HitFacts& f) { f.window.reset(); }, focusOnly, Decision::skip(Kind::noWindow)},
        {"no role", [](HitFacts& f) { f.window->role.reset(); }, focusOnly, Decision::skip(Kind::notAWindow, "no role")},
        {"other role", [](HitFacts& f) { f.window->role = "AXSheet"; }, focusOnly, Decision::skip(Kind::notAWindow, "AXSheet")},
        {"floating", [](HitFacts& f) { f.window->subrole = "AXFloatingWindow"; }, focusOnly,
         Decision::skip(Kind::floatingWindow, "AXFloatingWindow")},
        {"no subrole passes", [](HitFacts& f) { f.window->subrole.reset(); }, focusOnly, Decision::focus(false)},
        {"right edge", [](HitFacts& f) { f.pointer = {500, 200}; }, focusOnly, Decision::skip(Kind::windowEdge)},
        {"bottom edge", [](HitFacts& f) { f.pointer = {200, 500}; }, focusOnly, Decision::skip(Kind::windowEdge)},
        {"left edge", [](HitFacts& f) { f.pointer = {100, 200}; }, focusOnly, Decision::focus(false)},
        {"top edge", [](HitFacts& f) { f.pointer = {200, 100}; }, focusOnly, Decision::focus(false)},
        {"already focused", [](HitFacts& f) { f.hoveredIsFocused = true; }, focusOnly, Decision::skip(Kind::alreadyFocused)},
        {"same app off", [](HitFacts& f) { f.frontmostPID = 312; }, mode(RaiseMode::raise, false), Decision::skip(Kind::sameApp)},
        {"same app raise without focused window", [](HitFacts& f) { f.frontmostPID = 312; f.focusedWindow.reset(); }, raise,
         Decision::raise(false)},
        {"same app focus", [](HitFacts& f) { f.frontmostPID = 312; }, focusOnly, Decision::focus(true)},
        {"accessory without subrole", [](HitFacts& f) { f.frontmostIsAccessory = true; f.focusedWindow->subrole.reset(); }, raise,
         Decision::skip(Kind::frontmostTransient, "Mail")},
        {"accessory dialog", [](HitFacts& f) { f.frontmostIsAccessory = true; f.focusedWindow->subrole = "AXDialog"; }, focusOnly,
         Decision::skip(Kind::frontmostTransient, "Mail")},
        {"accessory standard window", [](HitFacts& f) { f.frontmostIsAccessory = true; }, focusOnly, Decision::focus(false)},
        {"transient without front name",
         [](HitFacts& f) { f.focusedWindow->role = "AXPopover"; f.frontmostName.reset(); }, focusOnly,
         Decision::skip(Kind::frontmostTransient, "The front app")},
        {"raise would cover", [](HitFacts& f) { f.focusedWindow->frame = {110, 110, 100, 100}; }, raise,
         Decision::skip(Kind::wouldCoverFocused)},
        {"raise touching left edge", [](HitFacts& f) { f.focusedWindow->frame = {100, 110, 100, 100}; }, raise, Decision::raise(true)},
        {"focus other app inside", [](HitFacts& f) { f.focusedWindow->frame = {110, 110, 100, 100}; }, focusOnly,
         Decision::focus(false)},
        {"focus same app inside",
         [](HitFacts& f) { f.frontmostPID = 312; f.focusedWindow->frame = {110, 110, 100, 100}; }, focusOnly,
         Decision::skip(Kind::wouldCoverFocused)},
        {"raises itself, no names",
         [](HitFacts& f) { f.ownerRaisesItself = true; f.ownerName.reset(); f.ownerBundleID.reset(); }, focusOnly,
         Decision::skip(Kind::raisesItself, "pid 312")},
        {"raises itself in raise mode", [](HitFacts& f) { f.ownerRaisesItself = true; }, raise, Decision::raise(true)},
        {"focused dialog other app", [](HitFacts& f) { f.focusedWindow->subrole = "AXDialog"; }, focusOnly,
         Decision::skip(Kind::focusedDialog)},
        {"focused dialog same app", [](HitFacts& f) { f.frontmostPID = 312; f.focusedWindow->subrole = "AXDialog"; }, focusOnly,
         Decision::skip(Kind::focusedDialog)},
        {"no window number", [](HitFacts& f) { f.windowID.reset(); }, focusOnly, Decision::skip(Kind::notKeyable)},
        {"no window number raise", [](HitFacts& f) { f.windowID.reset(); }, raise, Decision::raise(true)},
        {"background only", [](HitFacts& f) { f.ownerIsBackgroundOnly = true; }, focusOnly, Decision::skip(Kind::notKeyable)},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one case's change can't leak into the next.
        auto facts = plainHit();
        c.change(facts);
        // Compares kind, detail and flag together. The detail falls back from the owner's name to
        // its pid, as in "pid 312", when both name and identifier are gone.
        EXPECT_EQ(RaiseDecider::decide(facts, c.settings), c.decision) << c.name;
    }
}

TEST(RaiseDecider, NeverRaiseListSkipsByBundleIdentifier) {
    RaiseSettings settings;
    // The capitals show that the match ignores case. The reason then gives the owner's name, not
    // the list entry.
    settings.neverRaise = {"ORG.EXAMPLE.EDITOR"};
    const auto decision = RaiseDecider::decide(plainHit(), settings);
    EXPECT_EQ(decision, Decision::skip(Kind::ignoredApp, "Editor"));
    EXPECT_EQ(decision.reason.description(), "Editor is in Never Raise");
}

TEST(RaiseDecider, CoveringNeedsAStrictlyInnerNonEmptyFrame) {
    // Touching an edge is not covering. The third focused frame ends at 110 + 390 = 500, level
    // with the hovered frame's right side, and the second starts at the same x = 100. The last
    // frame lies inside but has zero width, so there is nothing to cover.
    const FocusRect hovered{100, 100, 400, 400};
    EXPECT_TRUE(RaiseDecider::wouldCover({110, 110, 100, 100}, hovered));
    EXPECT_FALSE(RaiseDecider::wouldCover({100, 110, 100, 100}, hovered));
    EXPECT_FALSE(RaiseDecider::wouldCover({110, 110, 390, 100}, hovered));
    EXPECT_FALSE(RaiseDecider::wouldCover({110, 110, 0, 100}, hovered));
}

}  // namespace
}  // namespace kelvory
