/*
 * Covers the menu in three layers: the tree makeMenu builds, the closures perform reaches, and the
 * menu installed on a simulated window server. In the last layer one connection is the
 * application, pid 4301, and a second one plays the user who picks items by path or key. A choice
 * only queues work on the main queue, so the tests choose, drain the queue with runUntilIdle and
 * then look at counters or windows. Actions that aren't the menu's own go to a first-responder
 * callback, if one is given, and then to the key window.
 */
#include "app/lifecycle/MainMenu.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/lifecycle/AboutPanel.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/KelvoryApplication.hpp"
#include "platform/ui/ViewDump.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

// Lists one level only, with a dash for a separator; a submenu needs a call of its own.
std::vector<std::string> titles(const MainMenuTree& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items) out.push_back(item.separator ? "-" : item.title);
    return out;
}

TEST(MainMenuTest, ApplicationMenuHasCheckForUpdatesOnlyWithItsClosure) {
    // A null updates closure leaves the item out altogether, so the menu has no disabled entry for
    // it.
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
    // Indexes into a submenu count separators too, so adding or moving an item shifts the numbers
    // used below.
    const auto& edit = menu.items[1].submenu->items;
    EXPECT_EQ(edit[1].title, "Redo");
    EXPECT_EQ(edit[1].keyEquivalent, "z");
    EXPECT_EQ(edit[1].modifiers, (std::vector<std::string>{"command", "shift"}));
    EXPECT_EQ(edit[6].title, "Delete");
    EXPECT_TRUE(edit[6].keyEquivalent.empty());
    // Without an updates closure the order is About, separator, Settings, separator, Quit, which
    // puts Settings at 2 and Quit at 4. With one, both would move down by one.
    const auto& app = menu.items[0].submenu->items;
    EXPECT_EQ(app[2].keyEquivalent, ",");
    // Settings is aimed at the menu object and terminate: is not, although perform accepts both
    // action names.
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
    // The result says whether perform knows the action. False for copy: leaves it for someone else
    // to handle.
    EXPECT_FALSE(mainMenu.perform("copy:", quit));
    EXPECT_EQ(std::tie(settings, updates, quits), std::tuple(1, 1, 1));
    KelvoryMainMenu noUpdater([] {}, nullptr);
    EXPECT_TRUE(noUpdater.perform("checkForUpdatesChosen:", quit));  // nothing to call, no crash
}

// The menu over the simulated window server, with the main queue in a test's hand.
class MainMenuWindowServerTest : public ::testing::Test {
protected:
    // The members are declared in order of dependence: the machine uses the dispatch's clock, and
    // both connections come from the machine. Destruction runs the other way, so the connections
    // go before what they were made from.
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    // The application's side of the machine, shared because the Application made in SetUp takes it
    // too. The connection below it is the user's side and only sends requests.
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 4301, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::unique_ptr<simmac::MachineAccess> user = machine.connect({.pid = 4302, .executablePath = "/x/simmac", .name = "simmac"});
    std::shared_ptr<Application> app;
    int settings = 0, quits = 0;
    KelvoryMainMenu mainMenu{[this] { ++settings; }, nullptr};

    void SetUp() override {
        app = testing::connectKelvory(access);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use app
        // without checking it.
        ASSERT_TRUE(app);
    }
    // The caller must keep the returned subscription: the menu answers choices only while it
    // lives.
    simmac::Subscription install() {
        return installMainMenu(*access, mainMenu, dispatch.mainQueue(), [this] { ++quits; });
    }
    // Checks only that the server accepted the choice. Its effect comes when the main queue is
    // drained, and a failed assertion here leaves this helper but not the calling test.
    void choose(std::vector<std::string> path) {
        auto chosen = user->request({{"op", "mainmenu.choose"}, {"pid", 4301}, {"path", path}});
        ASSERT_TRUE(chosen) << chosen.error().description();
    }
    int open(std::string title, std::vector<std::string> style) {
        auto number = app->openWindow({.title = std::move(title), .className = "NSWindow", .frame = {100, 100, 400, 300},
                                       .style = std::move(style)});
        // A fatal assertion can't be used in a function that returns a value, so a failure is
        // recorded and 0 is returned as the window number.
        EXPECT_TRUE(number.has_value());
        return number.value_or(0);
    }
};

// Command-Q and Command-comma through the window server reach quit and Settings, on the main queue.
TEST_F(MainMenuWindowServerTest, KeysReachQuitAndSettingsOnTheMainQueue) {
    auto route = install();
    for (const char* key : {"q", ","}) {
        auto chosen = user->request({{"op", "mainmenu.key"}, {"key", key}, {"pid", 4301}});
        ASSERT_TRUE(chosen) << chosen.error().description();
    }
    // Both keys have been accepted by now, yet neither counter may move before the queue is
    // drained.
    EXPECT_EQ(std::tie(quits, settings), std::tuple(0, 0)) << "the menu's closures are main-queue work";
    dispatch.runUntilIdle();
    EXPECT_EQ(std::tie(quits, settings), std::tuple(1, 1));
    auto windowsMenu = user->request({{"op", "mainmenu.get"}, {"pid", 4301}});
    ASSERT_TRUE(windowsMenu);
    // Entry 2 is the Window menu, after Kelvory and Edit. A missing flag reads as false and fails
    // the test.
    EXPECT_TRUE((*windowsMenu)["menu"][2].value("windowsMenu", false));
}

TEST_F(MainMenuWindowServerTest, AnotherApplicationsChoicesAreNotOurs) {
    auto route = install();
    // Another copy with the same menu, whose user quits it.
    std::shared_ptr<simmac::MachineAccess> otherAccess =
        machine.connect({.pid = 4303, .executablePath = "/y/Kelvory", .name = "Kelvory"});
    auto other = Application::connect(otherAccess, {.bundleIdentifier = "com.pomerind.kelvory",
                                                    .name = "Kelvory",
                                                    .bundlePath = "/Users/x/Applications/Kelvory.app",
                                                    .executablePath = "/Users/x/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                                    .activationPolicy = ActivationPolicy::regular,
                                                    .arguments = {"Kelvory"}});
    ASSERT_TRUE(other.has_value());
    // The second copy publishes the same menu but installs no route, so nothing acts on its Quit
    // item. Only a route that ignored the pid would raise the count.
    ASSERT_TRUE(otherAccess->request({{"op", "mainmenu.set"}, {"menu", KelvoryMainMenu::toJSON(mainMenu.makeMenu())}}));
    auto chosen = user->request({{"op", "mainmenu.choose"}, {"pid", 4303}, {"path", {"Kelvory", "Quit Kelvory"}}});
    ASSERT_TRUE(chosen) << chosen.error().description();
    dispatch.runUntilIdle();
    EXPECT_EQ(quits, 0);
    // The same choice made in our own application proves that the route was listening all along
    // and that the zero above wasn't a dead menu.
    choose({"Kelvory", "Quit Kelvory"});
    dispatch.runUntilIdle();
    EXPECT_EQ(quits, 1);
}

TEST_F(MainMenuWindowServerTest, NothingChosenReachesTheMenuOnceTheRouteEnds) {
    auto route = install();
    choose({"Kelvory", "Settings…"});  // chosen while installed, run after the end
    // Two choices straddle this reset. Settings is already queued and must find the route ended
    // when it runs; Quit comes afterwards and must not be delivered at all.
    route.reset();
    choose({"Kelvory", "Quit Kelvory"});
    dispatch.runUntilIdle();
    EXPECT_EQ(std::tie(quits, settings), std::tuple(0, 0));
}

TEST_F(MainMenuWindowServerTest, WindowMenuActionsActOnTheKeyWindowWhenItHasTheButton) {
    auto route = install();
    struct Case {
        const char* what;
        std::vector<std::string> style;
        std::vector<std::string> path;
        bool closed, miniaturized;
    };
    // The style list decides which buttons the key window has, and an action whose button is
    // missing must leave the window as it was.
    const Case cases[] = {
        {"close", {"titled", "closable"}, {"Window", "Close"}, true, false},
        {"close without a close button", {"titled"}, {"Window", "Close"}, false, false},
        {"minimize", {"titled", "closable", "miniaturizable"}, {"Window", "Minimize"}, false, true},
        {"minimize without the button (Settings)", {"titled", "closable"}, {"Window", "Minimize"}, false, false},
        {"zoom is never possible here", {"titled", "closable", "miniaturizable"}, {"Window", "Zoom"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This window has all the buttons, so an action sent to the wrong window would show on it.
        const int other = open("Other", {"titled", "closable", "miniaturizable"});
        const int key = open("Key", c.style);
        ASSERT_TRUE(app->makeKeyAndOrderFront(key));
        choose(c.path);
        dispatch.runUntilIdle();
        auto after = app->window(key);
        // A closed window is one the application no longer finds by number, so its miniaturized
        // state is checked only if it is still there.
        EXPECT_EQ(!after.has_value(), c.closed);
        if (after) {
            EXPECT_EQ(after->isMiniaturized, c.miniaturized);
        }
        auto untouched = app->window(other);
        ASSERT_TRUE(untouched.has_value()) << "only the key window is acted on";
        EXPECT_FALSE(untouched->isMiniaturized);
        // In the close case the key window is already gone, so the result is not looked at.
        // Closing both gives the next case a fresh pair.
        app->closeWindow(key);
        app->closeWindow(other);
    }
}

TEST_F(MainMenuWindowServerTest, TheFirstResponderIsOfferedTheOtherActionsFirst) {
    std::vector<std::string> offered;
    // A text field that takes the Edit menu's actions and nothing else.
    auto route = installMainMenu(*access, mainMenu, dispatch.mainQueue(), [this] { ++quits; },
                                 [&](std::string_view action) {
                                     offered.emplace_back(action);
                                     // True means the responder took the action and it stops
                                     // there. False for performClose: passes it on to the key
                                     // window, which is why that window is gone at the end.
                                     return action != "performClose:";
                                 });
    const int key = open("Key", {"titled", "closable"});
    ASSERT_TRUE(app->makeKeyAndOrderFront(key));
    auto redo = user->request({{"op", "mainmenu.choose"}, {"pid", 4301}, {"path", {"Edit", "Redo"}}});
    ASSERT_TRUE(redo);
    choose({"Kelvory", "Settings…"});
    choose({"Window", "Close"});
    dispatch.runUntilIdle();
    EXPECT_EQ(offered, (std::vector<std::string>{"redo:", "performClose:"})) << "the menu's own items never reach it";
    EXPECT_EQ(settings, 1);
    EXPECT_FALSE(app->window(key).has_value()) << "an action it leaves goes on to the window";
}

// "About Kelvory" opens the standard panel, key and drawn; choosing it again brings that one back.
TEST_F(MainMenuWindowServerTest, AboutKelvoryShowsOnePanel) {
    auto route = install();
    for (int time = 0; time < 2; ++time) {
        choose({"Kelvory", "About Kelvory"});
        // Draining inside the loop lets the first panel open before the second choice is made, so
        // the second has a panel to find.
        dispatch.runUntilIdle();
    }
    std::vector<WindowInfo> panels;
    for (const auto& window : app->windows())
        if (window.title == "About Kelvory") panels.push_back(window);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].className, "NSPanel");
    EXPECT_TRUE(panels[0].isKey);
    auto contents = user->request({{"op", "screen.contents"}});
    ASSERT_TRUE(contents);
    EXPECT_TRUE((*contents)["windows"].contains(std::to_string(panels[0].number))) << "the panel has no picture";
    // This reads the text of freshly built content with a version of its own, not the text of the
    // panel that is open.
    EXPECT_NE(ui::dumpTree(AboutPanel::content("0.1.0 (113)")).find("Version 0.1.0 (113)"), std::string::npos);
}

// ⌘Z undoes and ⇧⌘Z redoes in the focused field: the modifiers pick the item.
TEST_F(MainMenuWindowServerTest, ShiftPicksRedoOverUndo) {
    std::vector<std::string> offered;
    auto route = installMainMenu(*access, mainMenu, dispatch.mainQueue(), [this] { ++quits; },
                                 [&](std::string_view action) {
                                     offered.emplace_back(action);
                                     // Taking everything keeps both actions here; no window is
                                     // open for them to go on to.
                                     return true;
                                 });
    // The key is z both times, so only the modifiers can tell the items apart. Both requests are
    // queued before the drain, and the recorded order shows that they run in the order chosen.
    for (const auto& modifiers : {nlohmann::json::array({"command"}), nlohmann::json::array({"command", "shift"})})
    {
        auto chosen = user->request({{"op", "mainmenu.key"}, {"pid", 4301}, {"key", "z"}, {"modifiers", modifiers}});
        ASSERT_TRUE(chosen) << chosen.error().description();
    }
    dispatch.runUntilIdle();
    EXPECT_EQ(offered, (std::vector<std::string>{"undo:", "redo:"}));
}

TEST_F(MainMenuWindowServerTest, BringAllToFrontKeepsTheKeyWindowOnTop) {
    auto route = install();
    const int first = open("First", {"titled", "closable"});
    const int second = open("Second", {"titled", "closable"});
    const int hidden = open("Hidden", {"titled", "closable"});
    // Ordering second and then first to the front leaves first as the key window with second right
    // behind it, which is the order expected after the action.
    ASSERT_TRUE(app->makeKeyAndOrderFront(second));
    ASSERT_TRUE(app->makeKeyAndOrderFront(first));
    ASSERT_TRUE(app->setWindowVisible(hidden, false));
    // A window of another application, opened last and large enough to cover both, gives the
    // action something to bring ours in front of.
    auto other = machine.connect({.pid = 4303, .executablePath = "/x/Other", .name = "Other"});
    auto covering = other->request({{"op", "window.open"}, {"title", "Cover"}, {"frame", {{"x", 0}, {"y", 0}, {"width", 900}, {"height", 900}}}});
    ASSERT_TRUE(covering);
    choose({"Window", "Bring All to Front"});
    dispatch.runUntilIdle();
    auto list = user->request({{"op", "windows.list"}, {"onScreenOnly", true}});
    ASSERT_TRUE(list && list->is_array());
    std::vector<int> order;
    // The list runs from front to back. Keeping only these two applications leaves three windows,
    // first, second and the cover, whatever else the server shows.
    for (const auto& w : *list)
        if (int pid = w.value("kCGWindowOwnerPID", 0); pid == 4301 || pid == 4303) order.push_back(w.value("kCGWindowNumber", 0));
    ASSERT_EQ(order.size(), 3u) << list->dump();
    EXPECT_EQ(order[0], first) << "the key window stays in front";
    EXPECT_EQ(order[1], second);
    EXPECT_FALSE(app->window(hidden)->isVisible) << "a window off screen stays off";
}

}  // namespace
}  // namespace kelvory
