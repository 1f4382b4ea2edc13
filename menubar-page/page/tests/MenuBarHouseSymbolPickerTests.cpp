/*
 * Drives the settings page through a host and a driver to pick a new symbol for the first house.
 * The same steps run twice: without an arranger the result is read from the page's editor, with
 * one from the arranger itself. Changes the page announces invalidate the host, so the driver's
 * next query sees the new state.
 */
#include <gtest/gtest.h>

#include "houses/tests/ArrangerTesting.hpp"
#include "menubar-page/page/MenuBarSettingsPage.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::readingOf;

class MenuBarHouseSymbolPickerTest : public ::testing::Test, protected ArrangerFixture {
protected:
    MenuBarHouseSymbolPickerTest() : ArrangerFixture(2) { bar = readingOf(8, {4, 2}); }

    MenuBarSettingsPage::Environment environment() {
        return {
            .accessibilityTrusted = [] { return true; },
            .openAccessibilitySettings = [] {},
            .makeEditor = [this] {
                return std::make_unique<HouseStoreEditor>(HouseStore(*defaults, "houses.v1"), *statusItems);
            },
            .ownLabel = [](const std::string& name) { return name; },
        };
    }
};

// With Menu Bar on the running houses change, with it off the stored ones.
TEST_F(MenuBarHouseSymbolPickerTest, ASymbolClickOpensThePickerAndAPickSetsTheSymbolAndClosesIt) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "Menu Bar on" : "Menu Bar off");
        // Built anew for each pass, and before the host, whose lambda refers to it.
        MenuBarSettingsPage page(running ? arranger : nullptr, std::nullopt, environment());
        ui::ViewHost host([&] { return page.body(); });
        auto subscription = page.observeChanges([&] { host.invalidate(); });
        host.update();
        dispatch.runUntilIdle();
        ui::ViewDriver driver(host);
        // Returns a copy, so first keeps the old symbol while later calls see the pick.
        const auto houses = [&] { return running ? *arranger->houses : *page.editor()->houses; };
        const House first = houses().front();
        // Without this the final comparison would prove nothing. In the second pass it also shows
        // that the symbol stored by the first has not reached the running houses.
        ASSERT_NE(first.symbol, "bolt");

        EXPECT_FALSE(driver.find("Search symbols").has_value());
        ASSERT_TRUE(driver.press("Symbol for " + first.name).has_value());
        ASSERT_NE(driver.presentedPopover(), nullptr);
        // The house's own symbol is the highlighted tile of the built-in list.
        const auto current = driver.find("#" + first.symbol);
        ASSERT_TRUE(current.has_value()) << ui::dumpTree(host.root());
        EXPECT_EQ((*current)->background, ui::Color::accent().opacity(0.25));

        // The query is not the symbol's name: the bolt tile has to turn up for "lightning", while
        // the house's current symbol must drop out.
        ASSERT_TRUE(driver.type("Search symbols", "lightning").has_value());
        EXPECT_FALSE(driver.find("#" + first.symbol).has_value()) << "the search narrows the grid";
        ASSERT_TRUE(driver.press("bolt").has_value());
        EXPECT_EQ(driver.presentedPopover(), nullptr);
        EXPECT_EQ(houses().front().symbol, "bolt");

        // Opened again, it starts with an empty search; a click outside closes it and changes nothing.
        ASSERT_TRUE(driver.press("Symbol for " + first.name).has_value());
        EXPECT_EQ((*driver.find("Search symbols"))->text, "");
        // Closing is checked against "bolt", the symbol picked before, not the one the house began
        // with.
        ASSERT_TRUE(driver.closePopover().has_value());
        EXPECT_EQ(driver.presentedPopover(), nullptr);
        EXPECT_EQ(houses().front().symbol, "bolt");
    }
}

}  // namespace
}  // namespace kelvory
