/*
 * Pins down the placeholder utilities from two sides: how they present themselves and how they
 * behave. The first test walks the factory's list next to a table and compares names, defaults,
 * tints, notes and the interfaces found by dynamic_cast. The second switches each placeholder on
 * and off, then checks that a control command and the settings page both say that the utility
 * isn't built.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/PlaceholderUtility.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory {
namespace {

TEST(PlaceholderUtilities, KeepEachUtilitysIdentityAndInterfaces) {
    struct Expected {
        const char* id;
        const char* title;
        const char* symbol;
        bool onByDefault;
        bool styled;
        bool failable;
        ui::Color tint;
        const char* summary;
        std::optional<std::string> offNote;
    };
    // Rows are matched by position, so their order is part of what is tested. The styled column
    // and the off note go together: the rows that aren't styled, such as "fans", have no note.
    // "autoraise" is the row that is both styled and failable.
    const Expected table[] = {
        {"menubar", "Menu Bar", "menubar.rectangle", true, true, false, ui::Color::blue(),
         "Hide menu bar icons in houses.",
         "While Menu Bar is off, the house buttons are gone from the menu bar. Open Kelvory again from Spotlight or "
         "Finder to come back here."},
        {"fans", "Fans", "fanblades", true, false, true, ui::Color::teal(), "Watch temperatures and set fan speeds.",
         std::nullopt},
        {"keepawake", "Keep Awake", "cup.and.saucer", true, true, false, ui::Color::orange(),
         "Keep your Mac awake for a while, or while apps run.",
         "Your Mac sleeps on its usual schedule and the cup is gone from the menu bar. Settings you change now apply "
         "when you turn it on."},
        {"autoraise", "AutoRaise", "macwindow.on.rectangle", false, true, true, ui::Color::purple(),
         "Give the window under the pointer the keyboard focus.",
         "Turn it on to focus a window by resting the pointer on it. If the AutoRaise app is running, Kelvory waits "
         "until you quit it."},
        {"displays", "Displays", "display", true, false, false, ui::Color::indigo(),
         "Control the brightness and volume of external displays.", std::nullopt},
        {"tablet", "Trackpad Tablet", "hand.draw", false, false, false, ui::Color::pink(),
         "Draw into any app with the trackpad, like a pen tablet.", std::nullopt},
        // Cleaning and Servers choose their own tints over the ones of their ids (yellow, red).
        {"cleaning", "Cleaning", "bubbles.and.sparkles", true, true, false, ui::Color::mint(),
         "Block the keyboard and trackpad while you wipe your Mac.",
         "Cleaning mode can't start and its icon is gone from the menu bar."},
        {"servers", "Servers", "server.rack", true, true, false, ui::Color::green(),
         "Find and stop the servers you started.",
         "Servers isn't listed or watched, and its icon is gone from the menu bar. Your servers keep running."},
    };
    auto utilities = makePlaceholderUtilities({});
    // Stops the test on a difference in length, because the loop uses one index for both lists.
    ASSERT_EQ(utilities.size(), std::size(table));
    for (std::size_t i = 0; i < utilities.size(); ++i) {
        const auto& utility = *utilities[i];
        const auto& expected = table[i];
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(utility.id(), expected.id);
        EXPECT_EQ(utility.title(), expected.title);
        EXPECT_EQ(utility.symbol(), expected.symbol);
        EXPECT_EQ(utility.enabledByDefault(), expected.onByDefault);
        // These casts ask which interfaces an object really has. A placeholder that gained or lost
        // one would be treated differently by code that looks for it, even if its texts stayed the
        // same.
        EXPECT_EQ(dynamic_cast<const StyledUtility*>(&utility) != nullptr, expected.styled);
        EXPECT_EQ(dynamic_cast<const FailableUtility*>(&utility) != nullptr, expected.failable);
        EXPECT_NE(dynamic_cast<const ControllableUtility*>(&utility), nullptr);
        auto* described = dynamic_cast<const DescribedUtility*>(&utility);
        // Fatal, since the summary is read through this pointer next.
        ASSERT_NE(described, nullptr);
        EXPECT_EQ(described->summary(), expected.summary);
        EXPECT_EQ(settingsTint(utility), expected.tint);
        EXPECT_EQ(settingsOffNote(utility), expected.offNote);
    }
}

TEST(PlaceholderUtilities, StartAndStopDoNothingElseAndSayNotBuilt) {
    TestDispatch dispatch;
    for (const auto& utility : makePlaceholderUtilities({})) {
        SCOPED_TRACE(utility->id());
        // Casting to a reference throws if the object is of another type, so a utility that isn't
        // a placeholder fails here.
        auto& placeholder = dynamic_cast<PlaceholderUtility&>(*utility);
        utility->start();
        EXPECT_TRUE(placeholder.isRunning());
        utility->stop();
        EXPECT_FALSE(placeholder.isRunning());
        // Failable placeholders are switched a second time through tryStart() and tryStop(), which
        // must succeed and move the same running state as start() and stop().
        if (auto* failable = dynamic_cast<FailableUtility*>(utility.get())) {
            EXPECT_TRUE(failable->tryStart());
            EXPECT_TRUE(placeholder.isRunning());
            EXPECT_TRUE(failable->tryStop());
            EXPECT_FALSE(placeholder.isRunning());
        }

        // Nothing to script, and nothing that pretends to work.
        EXPECT_TRUE(placeholder.controlCommands().empty());
        // Built from the title, so for "fans" it begins with "Fans isn't built". The error and the
        // settings page must use the same sentence.
        const auto notBuilt = utility->title() + " isn't built in this version of Kelvory yet.";
        // The command's answer comes asynchronously, so the test dispatcher runs it to its end and
        // returns the result. It must be a failure before error() may be read.
        auto reply = dispatch.run(placeholder.handleControl("status", {}));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), ControlError::failed(notBuilt));
        EXPECT_NE(ui::dumpTree(utility->settingsView()).find(notBuilt), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvory
