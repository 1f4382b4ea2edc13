/*
 * Checks the gate that runs before any window is looked at: given the input state, settings, menu
 * bar zones, front application and pointer, it returns either the reason to hold back or nothing.
 * Each test starts from an input state that passes, spoils one or more values, and compares the
 * returned reason, including the detail text it carries. Where several reasons apply at once, the
 * expected one shows which check comes first. The later tests pin the wording of reasons and the
 * built-in application lists, which the gate consults even when the settings are left at their
 * defaults.
 */
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "focus-agent/SkipReason.hpp"

namespace kelvory {
namespace {

using Kind = SkipReason::Kind;
// Stands for an event that has not happened. Infinity is above every grace period, so such an
// event can't hold raising back.
constexpr double kNever = std::numeric_limits<double>::infinity();

// The baseline must pass every check: no modifier, no button, and event ages beyond the grace
// periods. If it tripped one, tests expecting no reason would fail and others could see the wrong
// reason.
InputState idle() { return {Modifiers{}, false, 10, 1, kNever}; }

// Supplies a harmless default for each argument except the input, so a call names just what it
// varies. The default pointer at (500, 500) lies well below the menu bar strip.
std::optional<SkipReason> check(const InputState& input, const RaiseSettings& settings = {},
                                std::optional<std::string> frontID = std::nullopt,
                                std::optional<std::string> frontName = std::nullopt, FocusPoint pointer = {500, 500},
                                std::optional<std::string> conflict = std::nullopt, bool paused = false) {
    // One display of 1440 by 900 with a bar 24 points high. With the 6 extra points the strip ends
    // at 24 + 6 = 30, the number the menu bar test probes.
    const std::vector<MenuBarZone> zones = {{{0, 0, 1440, 900}, 24}};
    return Preflight::check(input, settings, zones, frontID, frontName, pointer, conflict, paused);
}

TEST(Preflight, AConflictingAppWinsOverEverything) {
    auto input = idle();
    input.mouseButtonDown = true;
    input.secondsSinceTabletEvent = 0;
    // Every other obstacle is present too: paused, button down, tablet just used, a keep-focus
    // application in front and the pointer in the menu bar. The conflict must still be the one
    // reported.
    const auto reason = check(input, {}, "com.apple.dock", "Dock", {10, 10}, "AutoRaise", true);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, SkipReason(Kind::conflictingApp, "AutoRaise"));
    EXPECT_EQ(reason->description(), "AutoRaise is running");
}

TEST(Preflight, TestsComeInTheirOrder) {
    auto pressed = idle();
    pressed.mouseButtonDown = true;
    pressed.secondsSinceTabletEvent = 0;
    // All three obstacles apply here, and the pause flag is reported first, as kelvoryInFront.
    // Without the pause, the next call shows the mouse button coming before the tablet.
    EXPECT_EQ(check(pressed, {}, std::nullopt, std::nullopt, {500, 500}, std::nullopt, true), SkipReason(Kind::kelvoryInFront));
    EXPECT_EQ(check(pressed), SkipReason(Kind::mouseButtonDown));
}

TEST(Preflight, TabletGraceIsStrict) {
    auto input = idle();
    // The grace ends at exactly 0.5 seconds: an event that old no longer blocks, while one 0.49
    // seconds old does.
    input.secondsSinceTabletEvent = 0.5;
    EXPECT_EQ(check(input), std::nullopt);
    input.secondsSinceTabletEvent = 0.49;
    EXPECT_EQ(check(input), SkipReason(Kind::tabletDrawing));
}

TEST(Preflight, ModifierKeyPausesOrIsRequired) {
    // In pausing mode the key blocks while held, even together with others: shift plus command
    // still counts as shift. In required mode the sense is turned round, and the missing key
    // blocks.
    RaiseSettings shiftPauses;
    shiftPauses.modifierKey = ModifierKey::shift;
    RaiseSettings shiftRequired = shiftPauses;
    shiftRequired.modifierMode = ModifierMode::required;
    // With no key chosen, required mode has nothing to wait for. It must let everything through,
    // or raising would be off for good.
    RaiseSettings noKey;
    noKey.modifierKey = ModifierKey::none;
    noKey.modifierMode = ModifierMode::required;
    const struct {
        RaiseSettings settings;
        Modifiers held;
        std::optional<SkipReason> reason;
    } cases[] = {
        {shiftPauses, Modifiers{Modifiers::shift, Modifiers::command}, SkipReason(Kind::modifierHeld)},
        {shiftPauses, Modifiers::command, std::nullopt},
        {shiftRequired, Modifiers{}, SkipReason(Kind::modifierNotHeld)},
        {shiftRequired, Modifiers::shift, std::nullopt},
        {noKey, Modifiers{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto input = idle();
        input.modifiers = c.held;
        EXPECT_EQ(check(input, c.settings), c.reason) << c.held.rawValue;
    }
}

TEST(Preflight, TypingHoldsRaisingBack) {
    // Typing needs two things: a key press younger than the default grace of 1.0 second, and one
    // later than the start of the pointer movement. A key 0.3 s ago with movement begun 0.5 s ago
    // blocks; movement begun 0.2 s ago is newer than the key, so the pointer wins. At exactly 1.0
    // s the grace is over, and the setting can switch the whole check off.
    const struct {
        double sinceKey, sinceMove;
        bool wait;
        bool typing;
    } cases[] = {{0.3, 0.5, true, true}, {0.3, 0.2, true, false}, {1.0, 2, true, false}, {0.3, 0.5, false, false}};
    for (const auto& c : cases) {
        auto input = idle();
        input.secondsSinceKeyDown = c.sinceKey;
        input.secondsSinceMovementStarted = c.sinceMove;
        RaiseSettings settings;
        settings.waitWhileTyping = c.wait;
        EXPECT_EQ(check(input, settings), c.typing ? std::optional(SkipReason(Kind::typing)) : std::nullopt)
            << c.sinceKey << " " << c.sinceMove;
    }
}

TEST(Preflight, MenuBarStripReachesSixPointsBelowTheBar) {
    // The lower limit is exclusive, so y = 29.9 is in and y = 30 is out. The right limit is
    // inclusive: x = 1440 is in and x = 1440.5 is out.
    const struct {
        FocusPoint point;
        bool in;
    } cases[] = {{{700, 29.9}, true}, {{700, 30}, false}, {{1440, 10}, true}, {{1440.5, 10}, false}, {{0, 0}, true}};
    for (const auto& c : cases)
        EXPECT_EQ(check(idle(), {}, std::nullopt, std::nullopt, c.point), c.in ? std::optional(SkipReason(Kind::menuBar)) : std::nullopt)
            << c.point.x << "," << c.point.y;
}

TEST(Preflight, KeepFocusAppsHoldTheFocus) {
    // Identifiers match without regard to case. The reason shows the application's name, or the
    // identifier when there is no name.
    EXPECT_EQ(check(idle(), {}, "COM.RAYCAST.MACOS", "Raycast"), SkipReason(Kind::keepFocus, "Raycast"));
    EXPECT_EQ(check(idle(), {}, "com.apple.SecurityAgent", std::nullopt), SkipReason(Kind::keepFocus, "com.apple.SecurityAgent"));
    RaiseSettings mine;
    mine.keepFocus = {"org.example.Editor"};
    EXPECT_EQ(check(idle(), mine, "org.example.editor", "Editor")->description(), "Editor keeps the focus");
    // A name alone matches nothing; without an identifier the front application can't hold the
    // focus.
    EXPECT_EQ(check(idle(), {}, std::nullopt, "Raycast"), std::nullopt);
}

TEST(SkipReason, TextsAreTheSystemsOwn) {
    // Some kinds weave their detail into the sentence, in brackets, as a name or as its ending.
    // The others have a fixed text and need no detail.
    const struct {
        SkipReason reason;
        const char* text;
    } cases[] = {
        {SkipReason(Kind::notAWindow, "no role"), "the element is not a window (no role)"},
        {SkipReason(Kind::menuOpen, "Mail"), "a menu or popover of Mail is open"},
        {SkipReason(Kind::focusHelper, "didn't answer"), "the focus helper didn't answer"},
        {SkipReason(Kind::kelvoryInFront), "paused: Kelvory's own window is in front"},
        {SkipReason(Kind::windowEdge), "the pointer is on a window's edge"},
        {SkipReason(Kind::notKeyable), "the window can't take the keyboard focus"},
        {SkipReason(Kind::stale), "the pointer moved on"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reason.description(), c.text);
}

// The two lists are fixed, entry for entry and in this order.
TEST(BuiltInApps, ListTheSystemsOwnApplicationsInOrder) {
    const std::vector<std::string> systemUI = {
        "com.apple.dock", "com.apple.WindowManager", "com.apple.controlcenter", "com.apple.notificationcenterui",
        "com.apple.Spotlight", "com.apple.systemuiserver", "com.apple.screencaptureui", "com.apple.PIPAgent",
        "com.apple.AssistiveControl", "com.apple.CharacterPaletteIM", "com.apple.PressAndHold",
        "com.apple.TextInputMenuAgent", "com.apple.loginwindow", "com.apple.ScreenSaver.Engine"};
    // The lists overlap but neither contains the other. This one leaves out the menu extras'
    // server, picture in picture and the input menu agent, and has five entries the system UI list
    // lacks, so an edit to one must not be copied blindly to the other.
    const std::vector<std::string> keepFocus = {
        "com.apple.screencaptureui", "com.apple.SecurityAgent", "com.apple.coreservices.uiagent",
        "com.apple.UserNotificationCenter", "com.apple.Spotlight", "com.apple.controlcenter",
        "com.apple.notificationcenterui", "com.apple.dock", "com.apple.WindowManager", "com.apple.AssistiveControl",
        "com.apple.CharacterPaletteIM", "com.apple.PressAndHold", "com.apple.loginwindow",
        "com.apple.ScreenSaver.Engine", "com.raycast.macos", "com.runningwithcrayons.Alfred"};
    EXPECT_EQ(BuiltInApps::systemUI(), systemUI);
    EXPECT_EQ(BuiltInApps::keepFocus(), keepFocus);
}

// Every built-in keep-focus application holds the focus when frontmost, however its identifier is
// cased; system UI that is not on that list (the menu extras' server, picture in picture) does not.
TEST(BuiltInApps, EveryKeepFocusApplicationHoldsTheFocusAndOnlyThose) {
    for (const auto& id : BuiltInApps::keepFocus()) {
        std::string upper = id;
        // The cast matters because toupper has undefined behaviour for a negative char other than
        // EOF.
        for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        // The reason carries the identifier as the caller spelled it, here in capitals, and not
        // the list's own spelling.
        EXPECT_EQ(check(idle(), {}, upper, std::nullopt), SkipReason(Kind::keepFocus, upper)) << id;
    }
    for (const char* id : {"com.apple.systemuiserver", "com.apple.PIPAgent", "com.apple.TextInputMenuAgent", "com.apple.finder"})
        EXPECT_EQ(check(idle(), {}, std::string(id), std::nullopt), std::nullopt) << id;
}

}  // namespace
}  // namespace kelvory
