/*
 * Checks the menu bar settings page in its two forms: with an arranger it shows the live picture
 * and edits through the arranger, and without one it edits the stored houses. The fixture gives
 * the page an environment of fakes, a test builds the page's body in a host, and a driver types
 * and presses there. Results are read from the tree, from the store or from the arranger's phase.
 * Work that the page starts is queued, so tests run the dispatcher before they look at its
 * outcome.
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
using Phase = HouseArranger::Phase;

class MenuBarSettingsPageTest : public ::testing::Test, protected ArrangerFixture {
protected:
    MenuBarSettingsPageTest() : ArrangerFixture(2) { bar = readingOf(8, {4, 2}); }

    // The closures capture the fixture and read it when called, so a test may change trusted after
    // the page is built. For the same reason a page must not outlive the fixture.
    MenuBarSettingsPage::Environment environment() {
        return {
            .accessibilityTrusted = [this] { return trusted; },
            .openAccessibilitySettings = [this] { ++opened; },
            .makeEditor = [this] {
                // The editor writes to the fixture's defaults under the same key that the tests
                // open, so a test can read back what was saved through a store of its own.
                return std::make_unique<HouseStoreEditor>(HouseStore(*defaults, "houses.v1"), *statusItems);
            },
            .ownLabel = [](const std::string& name) { return name; },
        };
    }
    std::string dump(MenuBarSettingsPage& page) {
        ui::ViewHost host([&] { return page.body(); });
        return ui::dumpTree(host.root());
    }

    int opened = 0;
};

TEST_F(MenuBarSettingsPageTest, WithMenuBarOffTheStoredHousesAreEditedAndTheFooterSaysHowToSortIcons) {
    trusted = false;
    // No arranger is how the page learns that Menu Bar is off; it then makes an editor from the
    // environment.
    MenuBarSettingsPage page(nullptr, std::nullopt, environment());
    ASSERT_NE(page.editor(), nullptr);
    ui::ViewHost host([&] { return page.body(); });
    const auto tree = ui::dumpTree(host.root());
    EXPECT_NE(tree.find("Turn on Menu Bar to sort your menu bar icons into houses."), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Your Menu Bar"), std::string::npos) << tree;
    ui::ViewDriver driver(host);
    ASSERT_TRUE(driver.type("Name of house 2", "Work").has_value());
    // A fresh store is loaded, so the name must already have been written, not just held by the
    // editor. Index 1 is house 2.
    EXPECT_EQ(HouseStore(*defaults, "houses.v1").load()[1].name, "Work");
    ASSERT_TRUE(driver.press("Open System Settings…").has_value());
    EXPECT_EQ(opened, 1);
}

TEST_F(MenuBarSettingsPageTest, AWindowTreeThatOutlivesThePageLeavesItAlone) {
    // Switching Menu Bar off drops the page while the Settings window still shows its tree; the
    // next build runs the old tree's disappear actions.
    auto page = std::make_unique<MenuBarSettingsPage>(arranger, std::nullopt, environment());
    // The builder checks the pointer on each build, so the host can outlive the page and switch to
    // the plain text.
    ui::ViewHost host([&] { return page ? page->body() : ui::Text("Menu Bar is off."); });
    host.update();
    EXPECT_TRUE(arranger->viewShown);
    // From here the host still holds the old tree, whose actions were made by a page that is gone.
    // The next build must run them without touching it.
    page.reset();
    host.invalidate();
    const auto tree = ui::dumpTree(host.root());
    EXPECT_NE(tree.find("Menu Bar is off."), std::string::npos) << tree;
}

TEST_F(MenuBarSettingsPageTest, WithMenuBarOnThePageShowsThePictureAndAddingWaitsForTheReading) {
    MenuBarSettingsPage page(arranger, std::nullopt, environment());
    ui::ViewHost host([&] { return page.body(); });
    host.update();  // appears: the loop begins
    EXPECT_TRUE(arranger->viewShown);
    EXPECT_NE(*arranger->phase, Phase::ready);
    ui::ViewDriver driver(host);
    // The button is refused while the arranger isn't ready, as a new house needs a known
    // arrangement.
    EXPECT_FALSE(driver.press("Add House").has_value());
    ASSERT_TRUE(driver.type("Name of house 1", "Near").has_value());  // naming needs no reading
    dispatch.runUntilIdle();
    ASSERT_EQ(*arranger->phase, Phase::ready);
    // Nothing in this test passes the page's changes on to the host, so the rebuild is asked for
    // by hand.
    host.invalidate();
    const auto tree = ui::dumpTree(host.root());
    for (const char* text : {"Your Menu Bar", "wall.1", "Houses", "Near"})
        EXPECT_NE(tree.find(text), std::string::npos) << text << "\n" << tree;
    EXPECT_EQ(tree.find("Not in the Menu Bar"), std::string::npos);
}

TEST_F(MenuBarSettingsPageTest, TheLiveEnvironmentWithoutAMachineIsUntrustedAndStillEditsTheStoredHouses) {
    // Just the defaults and the status items are set, so the live environment has no machine to
    // ask for access.
    UtilityEnvironment utility;
    utility.defaults = defaults.get();
    utility.statusItems = statusItems;
    const auto live = MenuBarSettingsPage::liveEnvironment(utility);
    EXPECT_FALSE(live.accessibilityTrusted());
    live.openAccessibilitySettings();  // nothing to ask without a machine
    MenuBarSettingsPage page(nullptr, std::nullopt, live);
    ASSERT_NE(page.editor(), nullptr);
    EXPECT_EQ(page.editor()->houses->size(), 2u);
}

TEST_F(MenuBarSettingsPageTest, TheHostIsToldOfEveryChangeItShows) {
    MenuBarSettingsPage page(arranger, std::nullopt, environment());
    ui::ViewHost host([&] { return page.body(); });
    // The subscription is held in a local to the end of the test, and goes before the host that
    // its callback refers to.
    auto subscription = page.observeChanges([&] { host.invalidate(); });
    host.update();
    dispatch.runUntilIdle();
    ui::ViewDriver driver(host);
    // Removing asks first: this press only brings up the alert, and the house goes after the
    // second one.
    ASSERT_TRUE(driver.press("Remove House 2").has_value());
    const auto* alert = driver.presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Remove House 2?");
    ASSERT_TRUE(driver.press("Remove").has_value());
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    dispatch.runUntilIdle();
    EXPECT_EQ(arranger->houses->size(), 1u);
    // No invalidate comes before this dump, so House 2 can be gone only if the page reported its
    // change to the host.
    EXPECT_EQ(ui::dumpTree(host.root()).find("House 2"), std::string::npos);
}

TEST_F(MenuBarSettingsPageTest, HidingTheWindowEndsTheLoopAndAPauseResumesOnlyAfterTwoSeconds) {
    MenuBarSettingsPage page(arranger, std::nullopt, environment());
    // Called directly, so the loop runs without a host or a tree.
    page.appeared();
    dispatch.runUntilIdle();
    ASSERT_TRUE(arranger->isLooping());
    page.windowVisibilityChanged(false);  // miniaturised
    // The loop is not expected to stop at once, so it gets time to finish.
    dispatch.fastForwardBy(2);
    EXPECT_FALSE(arranger->isLooping());
    page.windowVisibilityChanged(true);  // deminiaturised
    dispatch.runUntilIdle();
    EXPECT_TRUE(arranger->isLooping());

    manager->setLevel(0);  // a house closed from the menu bar
    dispatch.fastForwardBy(0.2);
    ASSERT_EQ(*arranger->phase, Phase::paused);
    dispatch.fastForwardBy(0.8);
    // One second has passed since the level changed (0.2 + 0.8), so the window's return leaves the
    // pause as it is. After two more, at three seconds, the same call ends it.
    page.windowVisibilityChanged(true);
    EXPECT_EQ(*arranger->phase, Phase::paused);
    dispatch.fastForwardBy(2);
    page.windowVisibilityChanged(true);
    EXPECT_NE(*arranger->phase, Phase::paused);
}

TEST_F(MenuBarSettingsPageTest, TheCalloutAsksForAccessWhileTheArrangerWaitsForIt) {
    trusted = false;
    MenuBarSettingsPage page(arranger, std::nullopt, environment());
    page.appeared();
    dispatch.runUntilIdle();
    ASSERT_EQ(*arranger->phase, Phase::needsAccess);
    const auto tree = dump(page);
    // Both texts must be there: the callout with its button, and the placeholder where the picture
    // would be.
    EXPECT_NE(tree.find("Open System Settings…"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Your menu bar appears here once Kelvory has Accessibility."), std::string::npos) << tree;
}

}  // namespace
}  // namespace kelvory
