// The application object's side of the window server: the main menu, its Window menu,
// the notifications the Dock-presence logic observes and the lagging menu-bar owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// The pid the application connects with. The subscription filter and the requests that address the
// application's menu use this same value.
constexpr int kApp = 5151;

// Sets up one machine with two connections: app_ owns the menu and the windows, while tool_ stands
// for the user and for outside queries. The constructor has already handed over the main menu when
// a test body starts. local_ is built from clock_, so clock_ has to be declared before it.
class MainMenuTest : public ::testing::Test {
protected:
    MainMenuTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        app_ = local_.connect({.pid = kApp, .executablePath = "/opt/Kelvory.app/Contents/MacOS/Kelvory", .name = "Kelvory"});
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"},
                    {"bundlePath", "/opt/Kelvory.app"}, {"activationPolicy", "regular"}});
        // Some events name the process under "owner" and others under "pid", so both are tried;
        // the default 0 lets an event without either fall through. Events of other processes are
        // dropped, which keeps the expected lists in the tests exact.
        subscription_ = app_->subscribe("*", [this](const json& e) {
            if (e.value("owner", 0) == kApp || e.value("pid", 0) == kApp) heard_.push_back(e);
        });
        ask(*app_, {{"op", "mainmenu.set"},
                    {"menu", json::array({{{"title", "Kelvory"},
                                           {"submenu", json::array({{{"title", "Settings…"}, {"keyEquivalent", ","}, {"action", "showSettings:"}},
                                                                    {{"separator", true}},
                                                                    {{"title", "Quit Kelvory"}, {"keyEquivalent", "q"}, {"action", "terminate:"}}})}},
                                          {{"title", "Window"},
                                           {"windowsMenu", true},
                                           {"submenu", json::array({{{"title", "Minimize"}, {"keyEquivalent", "m"}, {"action", "performMiniaturize:"}}})}}})}});
    }

    // A refused request marks the test as failed with the request's text and then goes on with
    // null. ASSERT_ macros cannot be used here, since they return without a value. Requests that
    // are meant to be refused call request() directly instead.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    json ask(const json& request) { return ask(*tool_, request); }
    int openWindow(const std::string& title, json style = {"titled", "closable"}) {
        return ask(*app_, {{"op", "window.open"}, {"title", title}, {"style", style}, {"frame", {{"x", 100}, {"y", 100}, {"width", 400}, {"height", 300}}}})["number"];
    }
    // Empties the record as it reads it, so two calls in one test each see only the events since
    // the last.
    std::vector<std::string> heardNames() {
        std::vector<std::string> names;
        for (const auto& e : heard_) names.push_back(e["event"]);
        heard_.clear();
        return names;
    }

    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_, app_;
    Subscription subscription_;
    std::vector<json> heard_;
};

TEST_F(MainMenuTest, ChoosingQuitSendsTheTerminateActionToTheOwner) {
    // mainmenu.choose below names no pid and so goes to the menu bar's owner; the application has
    // to be activated first. The events of that activation are then cleared away.
    ask({{"op", "app.activate"}, {"pid", kApp}});
    heard_.clear();
    const auto chosen = ask({{"op", "mainmenu.choose"}, {"path", {"Kelvory", "Quit Kelvory"}}});
    EXPECT_EQ(chosen["owner"], kApp) << "the user chooses in the menu bar owner's menu";
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0]["event"], "mainmenu.chosen");
    EXPECT_EQ(heard_[0]["action"], "terminate:");
    // The path counts positions from zero and the separator takes one: Settings is 0, the
    // separator 1, Quit 2, all within menu 0.
    EXPECT_EQ(heard_[0]["path"], json::array({0, 2}));
    // ⌘Q reaches the same item; ⌘, the settings.
    EXPECT_EQ(ask({{"op", "mainmenu.key"}, {"key", "q"}})["action"], "terminate:");
    EXPECT_EQ(ask({{"op", "mainmenu.key"}, {"key", ","}})["action"], "showSettings:");
    // No item has "z" as its key equivalent, and a key that matches nothing is refused rather than
    // answered with an empty reply.
    EXPECT_FALSE(tool_->request({{"op", "mainmenu.key"}, {"key", "z"}}).has_value());
    EXPECT_FALSE(tool_->request({{"op", "mainmenu.key"}, {"key", "q"}, {"modifiers", {"command", "shift"}}}).has_value())
        << "⇧⌘Q is not ⌘Q";
    EXPECT_FALSE(tool_->request({{"op", "mainmenu.choose"}, {"path", {"Kelvory", "Nothing"}}}).has_value());
}

TEST_F(MainMenuTest, TheWindowMenuListsTitledWindowsAndBringsOneBack) {
    const int settings = openWindow("Settings");
    openWindow("", {"nonactivatingPanel"});  // panels stay out of the Window menu
    const int about = openWindow("About Kelvory");
    ask(*app_, {{"op", "window.makeKey"}, {"number", about}});
    ask(*app_, {{"op", "window.set"}, {"number", settings}, {"miniaturized", true}});
    const auto menu = ask({{"op", "mainmenu.get"}, {"pid", kApp}})["menu"][1]["submenu"];
    // Four entries: the application's own Minimize, a separator, then the two titled windows in
    // the order they were opened, although About is the key one.
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_TRUE(menu[1]["separator"].get<bool>());
    EXPECT_EQ(menu[2]["title"], "Settings");
    EXPECT_TRUE(menu[2]["miniaturized"].get<bool>());
    EXPECT_EQ(menu[3]["title"], "About Kelvory");
    EXPECT_EQ(menu[3]["state"], 1) << "the key window is checked";

    heard_.clear();
    // The choice goes by the window's title, and the reply carries its number. Settings was
    // miniaturized above, so it has to come back before it can become key.
    EXPECT_EQ(ask({{"op", "mainmenu.choose"}, {"pid", kApp}, {"path", {"Window", "Settings"}}})["window"], settings);
    EXPECT_THAT(heardNames(), ElementsAre("window.deminiaturized", "window.resignedKey", "window.resignedMain", "window.becameKey",
                                          "window.becameMain"))
        << "the About window gives up key and main first";
    EXPECT_TRUE(ask(*app_, {{"op", "windows.mine"}}).is_array());
}

TEST_F(MainMenuTest, DockPresenceNotificationsReachTheOwner) {
    const int w = openWindow("Settings");
    // Drops whatever opening the window reported, so that the list below starts with the first
    // makeKey.
    heard_.clear();
    ask(*app_, {{"op", "window.makeKey"}, {"number", w}});
    ask(*app_, {{"op", "window.makeKey"}, {"number", w}});  // already key: nothing new
    ask(*app_, {{"op", "window.set"}, {"number", w}, {"miniaturized", true}});
    ask(*app_, {{"op", "window.close"}, {"number", w}});
    // ElementsAre compares the whole list in order. An extra event from the second makeKey would
    // fail it, and so would window.closed arriving ahead of window.willClose.
    EXPECT_THAT(heardNames(),
                ElementsAre("window.becameKey", "window.becameMain", "window.miniaturized", "window.willClose", "window.closed"));

    ask({{"op", "app.activate"}, {"pid", kApp}});
    // Finder's own activation does not pass the fixture's filter; what is recorded is the
    // app.deactivated it causes for kApp.
    ask({{"op", "app.activate"}, {"bundleIdentifier", "com.apple.finder"}});
    ask({{"op", "app.hide"}, {"pid", kApp}});
    ask({{"op", "app.unhide"}, {"pid", kApp}});
    EXPECT_THAT(heardNames(), ElementsAre("app.activated", "app.deactivated", "app.hidden", "app.unhidden"));

    std::vector<json> spaces;
    // The fixture's record keeps only events that name the application's process, so space events
    // get a subscription of their own. spaces is declared first and therefore outlives s, whose
    // callback writes to it.
    auto s = app_->subscribe("space.*", [&](const json& e) { spaces.push_back(e); });
    // Without a "space" the machine moves on to space 2; with one it goes straight to the space
    // named, here 7.
    ask({{"op", "space.change"}});
    ask({{"op", "space.change"}, {"space", 7}});
    ASSERT_EQ(spaces.size(), 2u);
    EXPECT_EQ(spaces[0]["space"], 2);
    EXPECT_EQ(spaces[1]["space"], 7);
    EXPECT_EQ(ask({{"op", "space.active"}})["space"], 7);
}

TEST_F(MainMenuTest, TheMenuBarOwnerLagsTheFrontmostApplication) {
    // With a lag set, activation changes the frontmost application at once, while the menu bar
    // stays with its former owner until the clock has moved on by 0.5 seconds. The clock is
    // virtual, so nothing really waits.
    ask({{"op", "app.setMenuBarOwnerLag"}, {"seconds", 0.5}});
    ask({{"op", "app.activate"}, {"pid", kApp}});
    auto front = ask({{"op", "app.frontmost"}});
    EXPECT_EQ(front["frontmost"], kApp);
    EXPECT_NE(front["menuBarOwner"], kApp);
    clock_.advance(0.5);
    EXPECT_EQ(ask({{"op", "app.frontmost"}})["menuBarOwner"], kApp);
    EXPECT_FALSE(tool_->request({{"op", "app.setMenuBarOwnerLag"}, {"seconds", -1}}).has_value());
}

TEST_F(MainMenuTest, AMenuEndsWithItsProcess) {
    // Destroying the connection ends the process on the machine. Asking for its menu is then
    // refused, not answered with an empty menu.
    app_.reset();
    EXPECT_FALSE(tool_->request({{"op", "mainmenu.get"}, {"pid", kApp}}).has_value());
}

}  // namespace
}  // namespace kelvory::simmac
