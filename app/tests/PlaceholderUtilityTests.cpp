#include <gtest/gtest.h>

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
    };
    const Expected table[] = {
        {"menubar", "Menu Bar", "menubar.rectangle", true, true, false, ui::Color::blue()},
        {"fans", "Fans", "fanblades", true, false, true, ui::Color::teal()},
        {"keepawake", "Keep Awake", "cup.and.saucer", true, true, false, ui::Color::orange()},
        {"autoraise", "AutoRaise", "macwindow.on.rectangle", false, true, true, ui::Color::purple()},
        {"displays", "Displays", "display", true, false, false, ui::Color::indigo()},
        {"tablet", "Trackpad Tablet", "hand.draw", false, false, false, ui::Color::pink()},
        {"cleaning", "Cleaning", "bubbles.and.sparkles", true, true, false, ui::Color::mint()},
        {"servers", "Servers", "server.rack", true, true, false, ui::Color::green()},
    };
    auto utilities = makePlaceholderUtilities();
    ASSERT_EQ(utilities.size(), std::size(table));
    for (std::size_t i = 0; i < utilities.size(); ++i) {
        const auto& utility = *utilities[i];
        const auto& expected = table[i];
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(utility.id(), expected.id);
        EXPECT_EQ(utility.title(), expected.title);
        EXPECT_EQ(utility.symbol(), expected.symbol);
        EXPECT_EQ(utility.enabledByDefault(), expected.onByDefault);
        EXPECT_EQ(dynamic_cast<const StyledUtility*>(&utility) != nullptr, expected.styled);
        EXPECT_EQ(dynamic_cast<const FailableUtility*>(&utility) != nullptr, expected.failable);
        EXPECT_NE(dynamic_cast<const ControllableUtility*>(&utility), nullptr);
        auto* described = dynamic_cast<const DescribedUtility*>(&utility);
        ASSERT_NE(described, nullptr);
        EXPECT_FALSE(described->summary().empty());
        EXPECT_EQ(settingsTint(utility), expected.tint);
        EXPECT_EQ(settingsOffNote(utility).has_value(), expected.styled);
    }
    EXPECT_EQ(dynamic_cast<const DescribedUtility&>(*utilities[1]).summary(), "Watch temperatures and set fan speeds.");
    EXPECT_EQ(settingsOffNote(*utilities[6]), "Cleaning mode can't start and its icon is gone from the menu bar.");
}

TEST(PlaceholderUtilities, TintFallbackSumsTheIdsScalars) {
    EXPECT_EQ(utilityTint("cleaning"), ui::Color::yellow());  // 833 % 6 == 5
    EXPECT_EQ(utilityTint("servers"), ui::Color::red());      // 778 % 6 == 4
    EXPECT_EQ(utilityTint("fans"), ui::Color::teal());
}

TEST(PlaceholderUtilities, StartAndStopDoNothingElseAndSayNotBuilt) {
    auto utility = makePlaceholderUtility(placeholderSpecs()[1]);  // fans: failable
    auto& placeholder = dynamic_cast<PlaceholderUtility&>(*utility);
    auto& failable = dynamic_cast<FailableUtility&>(*utility);
    EXPECT_TRUE(failable.tryStart());
    EXPECT_TRUE(placeholder.isRunning());
    EXPECT_TRUE(failable.tryStop());
    EXPECT_FALSE(placeholder.isRunning());
    utility->start();
    EXPECT_TRUE(placeholder.isRunning());

    EXPECT_TRUE(placeholder.controlCommands().empty());
    TestDispatch dispatch;
    auto reply = dispatch.run(placeholder.handleControl("status", {}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ControlError::failed("Fans isn't built in this version of Kelvory yet."));
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find("Fans isn't built in this version of Kelvory yet."),
              std::string::npos);
}

}  // namespace
}  // namespace kelvory
