/*
 * Drives StatusBar and its items against a simulated machine, then compares what an item says of
 * itself with what the window server's records return over the application's own connection. An
 * item joins the bar on its first use, not when bar.statusItem makes it, so the order of the first
 * calls decides the name and position it starts with. Other tests count requests, to show that
 * unchanged looks are not sent twice, and follow items through hiding, removal and release. The
 * last one uses a connection that refuses every request, where an item still exists but belongs to
 * no bar.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

// A window server that refuses everything.
class RefusingMachine final : public simmac::MachineAccess {
public:
    // The refusal is an error value, not an exception, so the code under test has to look at the
    // result before reading a reply from it.
    std::expected<json, simmac::SimmacError> request(const json&, TimeInterval) override {
        return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::closed, "gone"});
    }
    // The handler is dropped and the subscription is empty, so no event arrives through this
    // machine.
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }
};

// The members build on one another in declaration order: clock, machine, connection, application,
// bar. The result of connect is dereferenced at once, so the fixture relies on the connection
// being accepted.
struct StatusBarFixture : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app = *Application::connect(
        access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory", .activationPolicy = ActivationPolicy::accessory});
    StatusBar bar{app};

    // The window server's own record of this application's items.
    // An item that has joined the bar (items join on first use).
    std::shared_ptr<StatusItem> shown(double length) {
        auto item = bar.statusItem(length);
        // Asking for the identifier is itself the first use that makes the item join; 0 would mean
        // that the window server has no such item.
        EXPECT_NE(item->identifier(), 0);
        return item;
    }
    json mine() { return *access->request({{"op", "statusitems.mine"}}); }
    // identifier() makes an unused item join, so this can't be used to look at an item before its
    // first use. For that, ask mine().
    json record(const StatusItem& item) { return *access->request({{"op", "statusitem.get"}, {"item", item.identifier()}}); }
};

TEST_F(StatusBarFixture, ItemsAreTheWindowServersWithTheirNameLengthAndButton) {
    auto item = bar.statusItem(StatusBar::squareLength);
    // This is the first use, and the item has no name yet, which is why the system's "Item-0" is
    // found next. The following test names its item first instead.
    ASSERT_TRUE(item->isInStatusBar());
    EXPECT_EQ(item->autosaveName(), "Item-0");  // what the system calls an unnamed item
    item->setAutosaveName("kelvory.keepawake");
    ASSERT_NE(item->button(), nullptr);
    item->button()->setTitle("☕");
    item->button()->setAccessibilityLabel("Keep Awake");

    auto entry = record(*item);
    EXPECT_EQ(entry["owner"], 4300);
    EXPECT_EQ(entry["autosaveName"], "kelvory.keepawake");
    // The square length is recorded as the constant -2, not as the width it comes to in the bar.
    EXPECT_EQ(entry["length"], -2);
    EXPECT_EQ(entry["title"], "☕");
    EXPECT_EQ(entry["accessibilityLabel"], "Keep Awake");
    EXPECT_EQ(item->autosaveName(), "kelvory.keepawake");
    EXPECT_EQ(item->accessibilityLabel(), "Keep Awake");

    item->setLength(30);
    // A positive length is the width itself, so 30 comes back unchanged from the record and from
    // the item.
    EXPECT_EQ(record(*item)["width"], 30);
    EXPECT_EQ(item->length(), 30);
}

TEST_F(StatusBarFixture, ANameGivenRightAwayPlacesTheItemWhereThatNameWasSaved) {
    const json domain = {{"domain", "com.pomerind.kelvory"}};
    auto write = domain;
    write.update({{"op", "defaults.write"}, {"key", "NSStatusItem Preferred Position kelvory.keepawake"}, {"value", 300.0}});
    // The position has to be stored before the item joins under that name. The reply is not looked
    // at, because the 300 read from the item's record below shows that the write took effect.
    access->request(write);
    auto item = bar.statusItem(20);
    EXPECT_TRUE(mine().empty());  // not in the bar before its first use
    // Naming is the first use here, so the item joins with its name already set and takes the
    // saved position of 300.
    item->setAutosaveName("kelvory.keepawake");
    ASSERT_EQ(mine().size(), 1u);
    EXPECT_EQ(record(*item)["value"], 300.0);
    // It never stood in the bar under a name of the system's choosing.
    auto read = domain;
    read.update({{"op", "defaults.read"}, {"key", "NSStatusItem Preferred Position Item-0"}});
    // A null reply, as opposed to an error, means that the key holds nothing: no position was
    // stored for "Item-0".
    EXPECT_TRUE(access->request(read)->is_null());
}

TEST_F(StatusBarFixture, TheButtonWindowFollowsTheBarAndHidesWithTheItem) {
    auto item = bar.statusItem(24);
    auto window = item->buttonWindow();
    ASSERT_TRUE(window);
    auto entry = record(*item);
    EXPECT_EQ(window->number, entry["windowNumber"]);
    EXPECT_EQ(window->className, "NSStatusBarWindow");
    EXPECT_TRUE(window->isVisible);
    EXPECT_EQ(window->minX(), entry["frame"]["x"].get<double>());
    EXPECT_EQ(window->maxX() - window->minX(), 24);
    EXPECT_TRUE(item->isVisible());

    item->setVisible(false);
    EXPECT_FALSE(item->isVisible());
    // Hiding takes away the item's frame but not its record. The button still has a window as
    // well, fetched again below, whose isVisible is now false.
    EXPECT_TRUE(record(*item)["frame"].is_null());
    window = item->button()->window();
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isVisible);
    item->setVisible(true);
    EXPECT_TRUE(item->isVisible());
}

TEST_F(StatusBarFixture, ApplicationWindowsListOrdinaryAndStatusBarWindows) {
    auto item = shown(20);
    auto number = app->openWindow({.title = "Kelvory Settings", .frame = {100, 100, 400, 300}});
    ASSERT_TRUE(number);
    auto windows = bar.applicationWindows();
    ASSERT_EQ(windows.size(), 2u);
    // The item joined before this window was opened, yet the ordinary window is listed first, so
    // the list is not in order of creation.
    EXPECT_EQ(windows[0].number, *number);
    EXPECT_EQ(windows[0].className, "NSWindow");
    EXPECT_EQ(windows[0].width, 400);
    EXPECT_EQ(windows[1].number, item->buttonWindow()->number);
    EXPECT_EQ(windows[1].className, "NSStatusBarWindow");
    EXPECT_TRUE(windows[1].isVisible);
    EXPECT_EQ(windows[1].minX(), item->buttonWindow()->minX());
}

TEST_F(StatusBarFixture, RemovingTakesTheItemOutOfTheWindowServer) {
    auto kept = shown(20);
    auto item = shown(20);
    // removeItem is reached through the StatusBarPort interface, while the second removal below
    // uses the bar's own removeStatusItem. Either must cope with an item that is already gone.
    StatusBarPort& port = bar;
    port.removeItem(*item);
    EXPECT_FALSE(item->isInStatusBar());
    // The item object lives on while the test holds it, but its button is gone, so code that keeps
    // an item past removal must check button() for null.
    EXPECT_EQ(item->button(), nullptr);
    EXPECT_FALSE(item->isVisible());
    EXPECT_FALSE(item->buttonWindow());
    ASSERT_EQ(mine().size(), 1u);
    EXPECT_EQ(mine()[0]["item"], kept->identifier());
    // Later calls on the removed item change nothing and do not fail.
    item->setVisible(true);
    item->setAutosaveName("again");
    bar.removeStatusItem(*item);
    EXPECT_EQ(mine().size(), 1u);

    // One removed before its first use never reaches the window server.
    auto unused = bar.statusItem(20);
    bar.removeStatusItem(*unused);
    // On an item still waiting to join, button() would count as first use. After removal it must
    // not bring the item in, so the identifier stays 0.
    unused->button();
    EXPECT_EQ(unused->identifier(), 0);
    EXPECT_EQ(mine().size(), 1u);
}

TEST_F(StatusBarFixture, ReleasingTheLastReferenceTakesTheItemOut) {
    auto item = shown(20);
    EXPECT_EQ(mine().size(), 1u);
    // The bar holds no reference that would keep the item alive. Whoever makes an item has to hold
    // on to it for as long as it should stay in the bar.
    item.reset();
    EXPECT_EQ(mine().size(), 0u);
}

TEST_F(StatusBarFixture, ItemsOfAnotherKindAreLeftAlone) {
    // removeItem accepts any StatusItemHandle, so the bar must tell its own items from foreign
    // ones. This one has a name and claims to be visible, yet matches nothing in the bar.
    struct Other final : StatusItemHandle {
        std::optional<std::string> autosaveName() const override { return "x"; }
        void setAutosaveName(const std::string&) override {}
        void clearBehavior() override {}
        bool isVisible() const override { return true; }
        void setVisible(bool) override {}
        std::string accessibilityLabel() const override { return ""; }
    } other;
    auto item = shown(20);
    bar.removeItem(other);
    EXPECT_EQ(mine().size(), 1u);
}

// Utilities set their looks and menus again on every refresh; what the window server already has
// isn't sent again, and what changed still is.
TEST_F(StatusBarFixture, LooksAndMenusTheWindowServerAlreadyHasAreNotSentAgain) {
    auto item = bar.statusItem(StatusBar::variableLength);
    ASSERT_TRUE(item->isInStatusBar());  // the item's number is asked once, here
    // Asking for the count is itself a request by process 4300, so it adds one to the number it
    // reports.
    const auto requests = [&] {
        auto machine = *access->request({{"op", "machine"}});
        return machine["requestsByProcess"].value("4300", 0);
    };
    const std::vector<StatusMenuItem> menu{{.title = "No Servers Running"}, {.title = "Quit", .keyEquivalent = "q"}};
    // The steps run in order on one item, and each builds on the state before it: a "same" step
    // sends nothing only because it follows the one it repeats. The same text with monospaced
    // digits counts as a change and is sent.
    struct Step {
        const char* what;
        std::function<void()> set;
        int sent;  // requests the step sends, besides the count's own
    } steps[] = {
        {"a tool tip", [&] { item->button()->setToolTip("Keep Awake: off"); }, 1},
        {"the same tool tip", [&] { item->button()->setToolTip("Keep Awake: off"); }, 0},
        {"a title", [&] { item->button()->setTitle("42°"); }, 1},
        {"the same title", [&] { item->button()->setTitle("42°"); }, 0},
        {"the title with monospaced digits", [&] { item->button()->setAttributedTitle("42°", true); }, 1},
        {"a menu", [&] { item->setMenu(menu); }, 1},
        {"the same menu", [&] { item->setMenu(menu); }, 0},
        {"no menu", [&] { item->setMenu(std::nullopt); }, 1},
    };
    for (const auto& step : steps) {
        const int before = requests();
        step.set();
        // With 10 reported before, a step that sends one request makes the next report 12: one for
        // the step and one for the second count. 12 - 10 - 1 gives 1.
        EXPECT_EQ(requests() - before - 1, step.sent) << step.what;
    }
}

TEST_F(StatusBarFixture, ImageAndMenuReachTheWindowServer) {
    auto item = bar.statusItem(StatusBar::variableLength);
    // The PNG signature and nothing else is enough for the window server to take it.
    const std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    item->button()->setImage(StatusItemImage{png, 18});
    ASSERT_TRUE(item->button()->image());
    EXPECT_EQ(record(*item)["imageWidth"], 18);
    auto contents = *access->request({{"op", "screen.contents"}});
    // The ids are keys of a JSON object here, so the number has to be turned into text for the
    // lookup.
    EXPECT_TRUE(contents["statusItems"].contains(std::to_string(item->identifier())));

    // The same picture again is not sent again.
    const auto pictures = [&] { return (*access->request({{"op", "machine"}})).value("pictureRequests", 0); };
    // Requests that carry a picture are counted apart from the rest, so the queries made in
    // between don't disturb the comparison.
    const int sent = pictures();
    item->button()->setImage(StatusItemImage{png, 18});
    EXPECT_EQ(pictures(), sent);
    item->button()->setImage(StatusItemImage{png, 18, false});
    EXPECT_EQ(pictures(), sent + 1) << "drawn in its own colours now";

    // Bytes that are not a PNG are refused and the old image stays.
    item->button()->setImage(StatusItemImage{{1, 2, 3}, 40});
    // The button's own image and the record must both stay at 18. If the button kept the refused
    // image, it would report 40 while the window server still had 18.
    EXPECT_EQ(item->button()->image()->width, 18);
    EXPECT_EQ(record(*item)["imageWidth"], 18);

    item->setMenu(std::vector<StatusMenuItem>{{.title = "Keep Awake"}, StatusMenuItem::separatorItem(),
                                              {.title = "Quit", .keyEquivalent = "q"}});
    auto opened = *access->request({{"op", "menu.open"}, {"item", item->identifier()}});
    ASSERT_EQ(opened["menu"].size(), 3u);
    EXPECT_EQ(opened["menu"][0]["title"], "Keep Awake");
    EXPECT_TRUE(opened["menu"][1]["separator"].get<bool>());
    EXPECT_EQ(opened["menu"][2]["keyEquivalent"], "q");
    access->request({{"op", "menu.close"}});
    item->setMenu(std::nullopt);
    // With the menu taken away the request still succeeds, but its reply carries a null menu.
    EXPECT_TRUE((*access->request({{"op", "menu.open"}, {"item", item->identifier()}}))["menu"].is_null());
}

TEST_F(StatusBarFixture, BehaviorIsNoneOnceCleared) {
    auto item = shown(20);
    // Both flags are set first, so clearing just one of them would still differ from the default
    // value compared below.
    item->setBehavior({.removalAllowed = true, .terminationOnRemoval = true});
    item->clearBehavior();
    EXPECT_EQ(item->behavior(), StatusItemBehavior{});
}

TEST(StatusBarRefused, AnItemTheWindowServerRefusedIsInNoBar) {
    // The application is constructed directly, because connect needs a machine that answers and
    // this one refuses every request.
    auto app = std::make_shared<Application>(std::make_shared<RefusingMachine>(), 1, LaunchInfo{});
    StatusBar bar{app};
    auto item = bar.statusItem(20);
    // A refusal does not show as a null item. The caller gets an object whose identifier is 0, and
    // the calls below on it must return quietly.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->identifier(), 0);
    EXPECT_FALSE(item->isInStatusBar());
    EXPECT_FALSE(item->isVisible());
    EXPECT_FALSE(item->autosaveName());
    EXPECT_FALSE(item->buttonWindow());
    item->setVisible(true);
    bar.removeStatusItem(*item);
    EXPECT_TRUE(bar.applicationWindows().empty());
}

}  // namespace
