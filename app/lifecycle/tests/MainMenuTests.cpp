#include "app/lifecycle/MainMenu.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

std::vector<std::string> titles(const MainMenuTree& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items) out.push_back(item.separator ? "-" : item.title);
    return out;
}

TEST(MainMenuTest, ApplicationMenuHasCheckForUpdatesOnlyWithItsClosure) {
    KelvoryMainMenu without([] {}, nullptr);
    auto menu = without.makeMenu();
    EXPECT_EQ(menu.title, "Main Menu");
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Kelvory", "Edit", "Window"}));
    EXPECT_EQ(titles(*menu.items[0].submenu),
              (std::vector<std::string>{"About Kelvory", "-", "Settings…", "-", "Quit Kelvory"}));
    KelvoryMainMenu with([] {}, [] {});
    EXPECT_EQ(titles(*with.makeMenu().items[0].submenu),
              (std::vector<std::string>{"About Kelvory", "Check for Updates…", "-", "Settings…", "-", "Quit Kelvory"}));
}

TEST(MainMenuTest, KeyEquivalentsAndActions) {
    KelvoryMainMenu mainMenu([] {}, nullptr);
    auto menu = mainMenu.makeMenu();
    const auto& edit = menu.items[1].submenu->items;
    EXPECT_EQ(edit[1].title, "Redo");
    EXPECT_EQ(edit[1].keyEquivalent, "z");
    EXPECT_EQ(edit[1].modifiers, (std::vector<std::string>{"command", "shift"}));
    EXPECT_EQ(edit[6].title, "Delete");
    EXPECT_TRUE(edit[6].keyEquivalent.empty());
    const auto& app = menu.items[0].submenu->items;
    EXPECT_EQ(app[2].keyEquivalent, ",");
    EXPECT_TRUE(app[2].targetsMenuObject);
    EXPECT_EQ(app[4].action, "terminate:");
    EXPECT_FALSE(app[4].targetsMenuObject);
}

TEST(MainMenuTest, ChosenActionsReachTheirClosures) {
    int settings = 0, updates = 0, quits = 0;
    KelvoryMainMenu mainMenu([&] { ++settings; }, [&] { ++updates; });
    auto quit = [&] { ++quits; };
    EXPECT_TRUE(mainMenu.perform("settingsChosen:", quit));
    EXPECT_TRUE(mainMenu.perform("checkForUpdatesChosen:", quit));
    EXPECT_TRUE(mainMenu.perform("terminate:", quit));
    EXPECT_FALSE(mainMenu.perform("copy:", quit));
    EXPECT_EQ(std::tie(settings, updates, quits), std::tuple(1, 1, 1));
    KelvoryMainMenu noUpdater([] {}, nullptr);
    EXPECT_TRUE(noUpdater.perform("checkForUpdatesChosen:", quit));  // nothing to call, no crash
}

// Command-Q and Command-comma through the simulated window server reach quit and Settings.
TEST(MainMenuTest, KeysThroughTheWindowServerReachQuitAndSettings) {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 4301, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    auto app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                             .name = "Kelvory",
                                             .bundlePath = "/Applications/Kelvory.app",
                                             .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                             .activationPolicy = ActivationPolicy::regular,
                                             .arguments = {"Kelvory"}});
    ASSERT_TRUE(app.has_value());
    int settings = 0, quits = 0;
    KelvoryMainMenu mainMenu([&] { ++settings; }, nullptr);
    auto subscription = installMainMenu(*access, mainMenu, [&] { ++quits; });
    auto user = machine.connect({.pid = 4302, .executablePath = "/x/simmac", .name = "simmac"});
    for (const char* key : {"q", ","}) {
        auto chosen = user->request({{"op", "mainmenu.key"}, {"key", key}, {"pid", 4301}});
        ASSERT_TRUE(chosen) << chosen.error().description();
    }
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(settings, 1);
    auto windowsMenu = user->request({{"op", "mainmenu.get"}, {"pid", 4301}});
    ASSERT_TRUE(windowsMenu);
    EXPECT_TRUE((*windowsMenu)["menu"][2].value("windowsMenu", false));
}

}  // namespace
}  // namespace kelvory
