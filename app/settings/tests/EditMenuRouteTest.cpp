/*
 * Drives the Edit menu from outside the application and checks that its commands reach the text
 * field on the open Settings page. A second client of the simulated machine presses a shortcut or
 * picks a menu item, and the installed route hands the resulting action to the settings
 * controller's perform. The tests then read the outcome from the utility's value, the field on the
 * page or the machine's pasteboard. The dispatch queue has to run after a request before its
 * effect is checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/lifecycle/MainMenu.hpp"
#include "app/settings/tests/SettingsFixture.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Pasteboard.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/KelvoryApplication.hpp"
#include "platform/ui/UI.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

// A utility whose page has one text field.
class GreeterUtility : public KelvoryUtility {
public:
    std::string id() const override { return "greeter"; }
    std::string title() const override { return "Greeter"; }
    std::string symbol() const override { return "hand.wave"; }
    void start() override {}
    void stop() override {}
    bool enabledByDefault() const override { return true; }
    ui::View settingsView() override {
        return ui::Form({ui::Section({ui::TextField("Greeting", greeting.value(),
                                                    [this](const std::string& text) { greeting.set(text); })})});
    }
    // Public because the fixture makes the host watch it and the tests read it directly; the
    // field's callback writes it.
    Observable<std::string> greeting{std::string()};
};

// Settings open on the Greeter page, the main menu installed over the simulated window
// server with Settings as the first responder, and the window server's pasteboard.
class EditMenuRouteTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 4401, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::unique_ptr<simmac::MachineAccess> user = machine.connect({.pid = 4402, .executablePath = "/x/simmac", .name = "simmac"});
    std::shared_ptr<Application> app;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<GreeterUtility> greeter = std::make_shared<GreeterUtility>();
    std::unique_ptr<UtilityRegistry> registry;
    // Borrowed: the window factory in SetUp sets it and gives the window itself away, so it is
    // valid only while that window lives.
    testing::FakeWindow* window = nullptr;
    std::unique_ptr<SettingsWindowController> controller;
    KelvoryMainMenu mainMenu{[] {}, nullptr};
    simmac::Subscription route;

    void SetUp() override {
        app = testing::connectKelvory(access);
        ASSERT_TRUE(app);
        auto utilities = makePlaceholderUtilities({});
        utilities.push_back(greeter);
        registry = std::make_unique<UtilityRegistry>(std::move(utilities), *defaults);
        controller = std::make_unique<SettingsWindowController>(
            *defaults, SettingsWindowController::Environment{[this](const SettingsWindowSpec&) {
                                                                 auto made = std::make_unique<testing::FakeWindow>();
                                                                 window = made.get();
                                                                 return made;
                                                             },
                                                             nullptr});
        controller->setRegistry(*registry);
        controller->host()->watch(greeter->greeting);
        controller->setPasteboard(std::make_shared<Pasteboard>(access));
        controller->show("greeter", std::nullopt);
        route = installMainMenu(*access, mainMenu, dispatch.mainQueue(), [] {},
                                [this](std::string_view action) { return controller->perform(action); });
    }
    void key(std::vector<std::string> modifiers) {
        // The request comes from the second client and names Kelvory's pid, as a key press reaches
        // an application from outside. A failed ASSERT leaves only this helper, and the calling
        // test goes on.
        auto pressed = user->request({{"op", "mainmenu.key"}, {"pid", 4401}, {"key", "z"}, {"modifiers", modifiers}});
        ASSERT_TRUE(pressed) << pressed.error().description();
        dispatch.runUntilIdle();
    }
    void choose(const char* item) {
        auto chosen = user->request({{"op", "mainmenu.choose"}, {"pid", 4401}, {"path", {"Edit", item}}});
        ASSERT_TRUE(chosen) << chosen.error().description();
        dispatch.runUntilIdle();
    }
    std::string shown() {
        // A missing field gives the driver's message in place of the text, so a failed comparison
        // prints the reason.
        auto field = ui::ViewDriver(*controller->host()).find("Greeting");
        return field ? (*field)->text : field.error().message;
    }
};

// The typed word is one undo step: a single undo takes Hello to empty and a single redo brings all
// of it back, in the utility's value and on the page.
TEST_F(EditMenuRouteTest, CommandShiftZRedoesWhatCommandZUndid) {
    ASSERT_TRUE(ui::ViewDriver(*controller->host()).type("Greeting", "Hello"));
    key({"command"});
    EXPECT_EQ(greeter->greeting.value(), "");
    key({"command", "shift"});
    EXPECT_EQ(greeter->greeting.value(), "Hello");
    EXPECT_EQ(shown(), "Hello");
}

TEST_F(EditMenuRouteTest, CutAndPasteGoThroughTheWindowServersPasteboard) {
    ASSERT_TRUE(ui::ViewDriver(*controller->host()).type("Greeting", "Hello"));
    choose("Select All");
    choose("Cut");
    EXPECT_EQ(shown(), "");
    auto pasted = user->request({{"op", "pasteboard.read"}});
    ASSERT_TRUE(pasted);
    EXPECT_EQ((*pasted)["string"], "Hello");
    // Replaces the cut text on the machine's pasteboard, so a paste from a private copy would fail
    // the test. Undo first restores Hello, then the paste is added after it, giving "Hello,
    // world".
    ASSERT_TRUE(user->request({{"op", "pasteboard.write"}, {"string", ", world"}}));
    choose("Undo");
    choose("Paste");
    EXPECT_EQ(greeter->greeting.value(), "Hello, world");
}

TEST_F(EditMenuRouteTest, OnlyWhileTheSettingsWindowIsKey) {
    ASSERT_TRUE(ui::ViewDriver(*controller->host()).type("Greeting", "Hello"));
    window->key = false;
    // The key request itself still has to succeed here; what must not happen is the undo, so the
    // value stays Hello.
    key({"command"});
    EXPECT_EQ(greeter->greeting.value(), "Hello");
    EXPECT_FALSE(controller->perform("undo:"));
}

}  // namespace
}  // namespace kelvory
