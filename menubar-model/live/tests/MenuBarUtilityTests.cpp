/*
 * Drives the menu bar utility through starting and stopping and checks what each state brings with
 * it: a warm-up reading, or houses from a factory, and the settings page that is shown. Each test
 * makes its utility from an environment with a simulated Mac and a test-driven queue, so queued
 * work waits until the test moves time forward. A houses factory or off page maker is set before
 * start(), a settings page after it, and stop() drops both the houses and their page.
 */
#include "menubar-model/live/MenuBarUtility.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"

#include <gtest/gtest.h>

#include "platform/appkit/Application.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory {
namespace {

class MenuBarUtilityTest : public ::testing::Test {
protected:
    // Prepares the Mac before anything reads it: all executables are trusted for Accessibility,
    // and the one application that would hang is told to answer.
    MenuBarUtilityTest() {
        local_.with([&](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile("menu-extras")); });
        auto tool = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        tool->request({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
        tool->request({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", false}});
        // Shared ownership, because the environment and the application object are both given this
        // one connection.
        std::shared_ptr<simmac::MachineAccess> access = local_.connect({.pid = 7000, .executablePath = "/opt/Kelvory", .name = "Kelvory"});
        environment_.machine = access;
        environment_.application = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"}).value();
        environment_.mainQueue = dispatch_.mainQueue();
        environment_.dispatch = &dispatch_;
    }

    // Comes first because the machine below is built on its clock; in reverse order the machine
    // goes away before the clock does.
    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.clock()};
    UtilityEnvironment environment_;
};

TEST_F(MenuBarUtilityTest, IdentityAndTexts) {
    auto utility = MenuBarUtility::make(environment_);
    EXPECT_EQ(utility->id(), "menubar");
    EXPECT_EQ(utility->title(), "Menu Bar");
    EXPECT_EQ(utility->symbol(), "menubar.rectangle");
    EXPECT_TRUE(utility->enabledByDefault());
    EXPECT_EQ(utility->summary(), "Hide menu bar icons in houses.");
    EXPECT_EQ(utility->offNote(),
              "While Menu Bar is off, the house buttons are gone from the menu bar. Open Kelvory again from Spotlight or "
              "Finder to come back here.");
    EXPECT_EQ(utility->tint(), utility->defaultTint());
    EXPECT_TRUE(utility->controlCommands().empty());
}

TEST_F(MenuBarUtilityTest, StartingWarmsTheReaderUpOnceAndStoppingIsHarmless) {
    auto utility = MenuBarUtility::make(environment_);
    utility->stop();  // before any start
    EXPECT_FALSE(utility->isOn());
    utility->start();
    // A start while already on changes nothing, which is why the count below stays at 1.
    utility->start();
    EXPECT_TRUE(utility->isOn());
    EXPECT_EQ(utility->warmUpReadings(), 1);
    // The count goes up in start() itself, but the reading is queued work and takes place only
    // while time is moved forward here.
    dispatch_.fastForwardUntilIdle(60);
    // The reading's only trace: the skip marks know the applications it asked.
    EXPECT_FALSE(MenuBarIcon::SkipMarks::shared().missCounts().empty());
    utility->stop();
    utility->stop();
    EXPECT_FALSE(utility->isOn());
    utility->start();
    // The count runs over the utility's whole life and isn't reset by stop(), so the second real
    // start makes it 2.
    EXPECT_EQ(utility->warmUpReadings(), 2);
    dispatch_.fastForwardUntilIdle(60);
}

TEST_F(MenuBarUtilityTest, TurningItOnMakesTheHousesAndTurningItOffStopsAndDropsThem) {
    // Records each request to show the settings, so the test can check how often they were opened
    // and with what.
    struct Presenter : SettingsPresenting {
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> shown;
        void show(std::optional<std::string> page, std::optional<std::string> message) override {
            shown.emplace_back(std::move(page), std::move(message));
        }
    };
    auto presenter = std::make_shared<Presenter>();
    environment_.settings = presenter;
    auto utility = MenuBarUtility::make(environment_);
    int made = 0, stopped = 0;
    // A token for the lifetime of the houses: the weak pointer watches it without keeping it
    // alive.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> houses = alive;
    utility->setHousesFactory([&](const MenuBarSystem& system, std::function<void(std::optional<std::string>)> showSettings) {
        ++made;
        EXPECT_EQ(system.ownBundleID, "com.pomerind.kelvory");
        // Called while start() is still running, so the callback has to work before the factory
        // has returned its houses.
        showSettings("Welcome");
        // The exchange hands over the only strong reference and leaves the local one empty. The
        // token can therefore expire at the end only if the utility has let go of the houses.
        return MenuBarUtility::Houses{std::exchange(alive, nullptr), [&] { ++stopped; }};
    });
    utility->start();
    utility->start();
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(utility->hasHouses());
    EXPECT_EQ(utility->warmUpReadings(), 0) << "the houses read the bar themselves";
    // Has to be an assertion that stops the test, since the lines below index into the list.
    ASSERT_EQ(presenter->shown.size(), 1u);
    // The factory passed a message only; the utility adds its own id as the page to open.
    EXPECT_EQ(presenter->shown[0].first, "menubar");
    EXPECT_EQ(presenter->shown[0].second, "Welcome");
    utility->stop();
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(utility->hasHouses());
    EXPECT_TRUE(houses.expired());
}

TEST_F(MenuBarUtilityTest, ShowsTheHandedInPageUntilTheHousesStop) {
    auto utility = MenuBarUtility::make(environment_);
    utility->setHousesFactory([](const MenuBarSystem&, std::function<void(std::optional<std::string>)>) {
        // The second field is the function to call on stopping. It may be empty, and stop() below
        // has to cope with that.
        return MenuBarUtility::Houses{std::make_shared<int>(0), nullptr};
    });
    int windowUpdates = 0;
    auto windowObservation = utility->observePageChanges([&] { ++windowUpdates; });
    // The page's own change handler, as its observation hands it over.
    auto pageHandler = std::make_shared<std::function<void()>>();
    utility->start();
    utility->setSettingsPage(MenuBarUtility::SettingsPage{
        .body = [] { return ui::Text("The arranged bar").id("page"); },
        .observeChanges = [pageHandler](std::function<void()> handler) {
            *pageHandler = std::move(handler);
            // Cancelling empties the shared handler, so the test can see from outside whether the
            // utility still observes the page.
            return Subscription([pageHandler] { *pageHandler = nullptr; });
        }});
    EXPECT_EQ(windowUpdates, 1) << "the window builds the new page";
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find("The arranged bar"), std::string::npos);
    ASSERT_TRUE(*pageHandler);
    (*pageHandler)();
    EXPECT_EQ(windowUpdates, 2) << "the page's changes reach the window";

    // Dropping the page counts as one change for the window, which takes the count from 2 to 3,
    // and the view falls back to the text about the houses.
    utility->stop();
    EXPECT_FALSE(utility->hasSettingsPage());
    EXPECT_FALSE(*pageHandler) << "the stopped page is no longer observed";
    EXPECT_EQ(windowUpdates, 3);
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find(MenuBarUtility::housesText()), std::string::npos);

    // From here on the counter must stand still, although the utility is started and its page is
    // set again.
    windowObservation.cancel();
    utility->start();
    utility->setSettingsPage(std::nullopt);
    EXPECT_EQ(windowUpdates, 3) << "a cancelled observation hears nothing";
}

TEST_F(MenuBarUtilityTest, WhileOffItShowsAFreshOffPageEachTimeItStops) {
    auto utility = MenuBarUtility::make(environment_);
    utility->setHousesFactory([](const MenuBarSystem&, std::function<void(std::optional<std::string>)>) {
        return MenuBarUtility::Houses{std::make_shared<int>(0), nullptr};
    });
    int made = 0;
    // The number is captured by value, so a page keeps the number it was made with. A page that
    // was merely kept would still say 1 after the stop, so "Off page 2" proves that a new one was
    // made.
    utility->setOffPageMaker([&made] {
        const int number = ++made;
        return MenuBarUtility::SettingsPage{.body = [number] { return ui::Text("Off page " + std::to_string(number)); }};
    });
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find("Off page 1"), std::string::npos) << "off from the start";

    // Starting drops the off page. The houses of this test hand in none of their own, so the
    // general text about the houses shows instead.
    utility->start();
    EXPECT_FALSE(utility->hasSettingsPage()) << "the running houses bring their own page";
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find(MenuBarUtility::housesText()), std::string::npos);

    utility->stop();
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find("Off page 2"), std::string::npos)
        << "a new off page reads what the houses wrote back";
}

TEST_F(MenuBarUtilityTest, ItsPageSaysTheHousesAreNotBuiltYet) {
    // No houses factory is set here, and that alone decides that this text is shown and not the
    // one about the houses.
    auto utility = MenuBarUtility::make(environment_);
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find(MenuBarUtility::notBuiltText()), std::string::npos);
    auto reply = dispatch_.run(utility->handleControl("list", {}));
    // Stops the test if a reply came back after all, because error() may be read only when there
    // is no value.
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().description(), "Menu Bar's commands aren't built in this version of Kelvory yet.");
}

}  // namespace
}  // namespace kelvory
