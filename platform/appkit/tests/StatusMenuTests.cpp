// A status item's menu and button over the window server: the owner rebuilds the menu before it
// opens, hears it open and close, runs a chosen item's action on its main queue, and gets the
// clicks on an item without a menu with the current event.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

// Rebuilds the menu on each opening, counting them, as a utility's status item does.
class CountingDelegate final : public StatusMenuDelegate {
public:
    // Callbacks are noted in the order they arrive, so a test can check that the update comes
    // before the opening.
    std::vector<std::string> heard;
    int opens = 0;
    int chosen = 0;
    // The title takes the value of opens at the time of the call, so a menu built before any
    // opening reads "Opened 0 times". The actions capture this, so the delegate has to outlive any
    // menu it has handed out. Adding 1 or 10 lets the total tell which action ran.
    std::vector<StatusMenuItem> menu() {
        return {StatusMenuItem::sectionHeaderItem("Probe"),
                {.title = "Opened " + std::to_string(opens) + " times", .enabled = false},
                StatusMenuItem::separatorItem(),
                {.title = "Say Hello", .symbol = "checkmark.circle", .action = [this] { ++chosen; }},
                {.title = "More", .submenu = {{.title = "Deeper", .indentationLevel = 1, .action = [this] { chosen += 10; }}}}};
    }
    void menuNeedsUpdate(StatusItemHandle& item) override {
        // Counting comes before menu() is called, so the first opening already shows 1. Setting
        // the menu inside this callback is what gives the waiting opening its fresh content.
        ++opens;
        heard.push_back("needsUpdate");
        item.setMenu(menu());
    }
    void menuWillOpen(StatusItemHandle&) override { heard.push_back("willOpen"); }
    void menuDidClose(StatusItemHandle&) override { heard.push_back("didClose"); }
};

// Two processes take part: the application, which owns the bar, and user, which opens menus and
// chooses from them. The bar hears of events on the test's main queue, so nothing reaches the
// owner until that queue is run. That gap lets a test look at the moment between the user's act
// and the owner's answer.
struct StatusMenuFixture : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    TestDispatch dispatch;
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app = *Application::connect(
        access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory", .activationPolicy = ActivationPolicy::accessory});
    StatusBar bar{app, nullptr, dispatch.mainQueue()};
    // The user's hand: the simmac tool.
    std::shared_ptr<simmac::MachineAccess> user = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});

    // For requests that must succeed. It runs the main queue before returning, so the owner has
    // already reacted when the caller looks. A refusal is reported as a test failure and comes
    // back as JSON null.
    json ask(const json& request) {
        auto reply = user->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        dispatch.runUntilIdle();
        return reply ? *reply : json();
    }
    // For requests that may be refused: the error goes back to the caller without failing the
    // test. The queue is run here too, but after the reply was taken.
    std::expected<json, simmac::SimmacError> attempt(const json& request) {
        auto reply = user->request(request);
        dispatch.runUntilIdle();
        return reply;
    }
    std::vector<std::string> titles(const json& menu) {
        std::vector<std::string> result;
        // A separator shows up as an empty string, so it keeps its place in the list and positions
        // still match the menu.
        for (const auto& entry : menu) result.push_back(entry.value("title", ""));
        return result;
    }
};

TEST_F(StatusMenuFixture, TheOwnerRebuildsTheMenuBeforeItShowsAndAChosenItemRunsItsAction) {
    auto item = bar.statusItem(StatusBar::variableLength);
    auto delegate = std::make_shared<CountingDelegate>();
    item->setMenuDelegate(delegate);
    // This first menu reads "Opened 0 times". The delegate replaces it before anything is shown.
    item->setMenu(delegate->menu());

    // simmac asks the owner; the menu shows once the owner has rebuilt it.
    auto opened = user->request({{"op", "menu.open"}, {"item", item->identifier()}});
    ASSERT_TRUE(opened.has_value());
    // The request was sent through user directly, since ask would have run the queue and the owner
    // would have rebuilt the menu already. Not ready means that the opening still waits for the
    // owner.
    EXPECT_FALSE((*opened)["ready"].get<bool>());
    // attempt takes its reply before it runs the queue, so the choice meets a menu that is not
    // ready and is refused.
    EXPECT_FALSE(attempt({{"op", "menu.choose"}, {"title", "Say Hello"}}).has_value()) << "chosen before it was shown";
    dispatch.runUntilIdle();
    auto shown = ask({{"op", "menu.show"}});
    EXPECT_TRUE(shown["ready"].get<bool>());
    EXPECT_EQ(titles(shown["menu"]), (std::vector<std::string>{"Probe", "Opened 1 times", "", "Say Hello", "More"}));
    EXPECT_EQ(shown["menu"][0]["sectionHeader"], true);
    EXPECT_EQ(shown["menu"][3]["symbol"], "checkmark.circle");
    EXPECT_EQ(delegate->heard, (std::vector<std::string>{"needsUpdate", "willOpen"}));

    ask({{"op", "menu.choose"}, {"title", "Say Hello"}});
    EXPECT_EQ(delegate->chosen, 1);
    // Choosing an item also closes the menu, and the delegate hears of it last.
    EXPECT_EQ(delegate->heard.back(), "didClose");

    // Each opening rebuilds it again; a submenu's item is chosen by its path of titles.
    ask({{"op", "menu.open"}, {"item", item->identifier()}});
    EXPECT_EQ(ask({{"op", "menu.show"}})["menu"][1]["title"], "Opened 2 times");
    ask({{"op", "menu.choose"}, {"path", {"More", "Deeper"}}});
    // "Say Hello" gave 1 and "Deeper" adds 10, so 11 shows that each action ran exactly once.
    EXPECT_EQ(delegate->chosen, 11);
}

// The user chooses from the menu on screen; the owner may have given a newer one (a list kept
// current while open) before it hears of the choice. The item chosen is the one that showed.
TEST_F(StatusMenuFixture, AChoiceRunsTheItemOfTheMenuItWasMadeInWhenANewerMenuHasReplacedItSince) {
    auto item = bar.statusItem(StatusBar::variableLength);
    std::vector<std::string> ran;
    auto menuOf = [&](const std::vector<std::string>& names) {
        std::vector<StatusMenuItem> menu;
        // The name is captured by value because the loop's reference is gone when the action runs;
        // ran is captured by reference and outlives the menus.
        for (const auto& name : names) menu.push_back({.title = name, .action = [&ran, name] { ran.push_back(name); }});
        return menu;
    };
    item->setMenu(menuOf({"alpha", "beta"}));
    ask({{"op", "menu.open"}, {"item", item->identifier()}});
    // Chosen on screen; the owner's main queue has not run since.
    ASSERT_TRUE(user->request({{"op", "menu.choose"}, {"path", {1}}}).has_value());
    // Index 1 was "beta" in the menu on screen and is "gamma" in this one. The choice is delivered
    // only when the queue runs below, after the replacement, so looking the index up in the newest
    // menu would run the wrong action.
    item->setMenu(menuOf({"alpha", "gamma", "beta"}));
    dispatch.runUntilIdle();
    EXPECT_EQ(ran, std::vector<std::string>{"beta"});

    // A choice in the newest menu runs its own item.
    ask({{"op", "menu.open"}, {"item", item->identifier()}});
    // Here the menu on screen and the newest one are the same, so index 1 means "gamma".
    ask({{"op", "menu.choose"}, {"path", {1}}});
    EXPECT_EQ(ran, (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(StatusMenuFixture, SectionHeadersAndSeparatorsCannotBeChosenAndNothingRuns) {
    auto item = bar.statusItem(StatusBar::variableLength);
    auto delegate = std::make_shared<CountingDelegate>();
    // The delegate only supplies the items here. It is not set on the item, so no opening waits
    // for a rebuild and opens stays at 0.
    item->setMenu(delegate->menu());
    ask({{"op", "menu.open"}, {"item", item->identifier()}});
    EXPECT_TRUE(ask({{"op", "menu.show"}})["ready"].get<bool>()) << "without a delegate it shows at once";
    EXPECT_FALSE(attempt({{"op", "menu.choose"}, {"title", "Probe"}}).has_value());
    // A separator has no title to choose by, so it is addressed by its position: index 2, the
    // third entry.
    EXPECT_FALSE(attempt({{"op", "menu.choose"}, {"path", {2}}}).has_value());
    EXPECT_FALSE(attempt({{"op", "menu.choose"}, {"title", "Opened 0 times"}}).has_value()) << "disabled";
    EXPECT_EQ(delegate->chosen, 0);
}

TEST_F(StatusMenuFixture, AnOpenMenusItemsChangeInPlaceAndTheOwnerCancelsOnlyItsOwnMenu) {
    auto item = bar.statusItem(StatusBar::variableLength);
    auto other = bar.statusItem(StatusBar::variableLength);
    item->setMenu(std::vector<StatusMenuItem>{{.title = "Uptime", .subtitle = "1 s"}});
    other->setMenu(std::vector<StatusMenuItem>{{.title = "Other"}});
    ask({{"op", "menu.open"}, {"item", item->identifier()}});

    // The menu is open while this is set, and no delegate is involved. The menu on screen must
    // take the new subtitle without being opened again.
    item->setMenu(std::vector<StatusMenuItem>{{.title = "Uptime", .subtitle = "2 s"}});
    EXPECT_EQ(ask({{"op", "menu.show"}})["menu"][0]["subtitle"], "2 s");

    // Cancelling through an item whose menu is not the open one must leave the open one alone, so
    // the window server still reports the first item.
    other->cancelMenuTracking();
    EXPECT_EQ(ask({{"op", "menu.show"}})["item"], item->identifier());
    item->cancelMenuTracking();
    // A null reply to menu.show means that no menu is open.
    EXPECT_TRUE(ask({{"op", "menu.show"}}).is_null());
}

TEST_F(StatusMenuFixture, AMenuPoppedUpAtAPointRunsTheChosenAction) {
    int chosen = 0;
    // No status item is involved, so the window server reports the point and the owning process
    // instead. "Copy" has no action, so the count can come only from "Reveal".
    bar.popUpMenu({{.title = "Copy"}, {.title = "Reveal", .action = [&] { ++chosen; }}}, 300, 200);
    auto shown = ask({{"op", "menu.show"}});
    EXPECT_EQ(shown["location"], (json{{"x", 300}, {"y", 200}}));
    EXPECT_EQ(shown["owner"], 4300);
    ask({{"op", "menu.choose"}, {"title", "Reveal"}});
    EXPECT_EQ(chosen, 1);
}

TEST_F(StatusMenuFixture, AClickOnAnItemWithoutAMenuReachesItsOwnerWithTheCurrentEvent) {
    auto item = bar.statusItem(StatusBar::variableLength);
    std::vector<std::optional<StatusClickEvent>> clicks;
    // The event is optional because an item can also be pressed without the mouse, so an action
    // must check for it before reading a button or a modifier.
    item->button()->setAction([&](const std::optional<StatusClickEvent>& event) { clicks.push_back(event); });

    // Opening the menu of an item that has none is treated as a click on its button. Five such
    // requests follow and four reach the action, as the right click made before sendActionOn is
    // dropped.
    ask({{"op", "menu.open"}, {"item", item->identifier()}, {"button", "left"}, {"modifiers", {"option"}}});
    ask({{"op", "menu.open"}, {"item", item->identifier()}, {"button", "right"}});  // not sent on right-mouse-up yet
    // From here on both buttons send the action; without this call only the left one does.
    item->button()->sendActionOn(true, true);
    ask({{"op", "menu.open"}, {"item", item->identifier()}, {"button", "left"}, {"modifiers", {"control"}},
         {"location", {{"x", 1400}, {"y", 12}}}});
    ask({{"op", "menu.open"}, {"item", item->identifier()}, {"button", "right"}});
    ask({{"op", "menu.open"}, {"item", item->identifier()}});  // pressed without the mouse: no event

    // In order: the left click with option, the left click with control, the second right click,
    // and the press without a mouse.
    ASSERT_EQ(clicks.size(), 4u);
    ASSERT_TRUE(clicks[0].has_value());
    EXPECT_EQ(clicks[0]->modifierFlags, StatusClickEvent::optionKey);
    EXPECT_FALSE(clicks[0]->isSecondaryClick());
    ASSERT_TRUE(clicks[1].has_value());
    // The left button with control held counts as secondary, while option alone does not. Code
    // that wants to treat both kinds of secondary click alike should ask isSecondaryClick.
    EXPECT_TRUE(clicks[1]->isSecondaryClick()) << "a control-click";
    EXPECT_EQ(clicks[1]->x, 1400);
    EXPECT_EQ(clicks[1]->y, 12);
    ASSERT_TRUE(clicks[2].has_value());
    EXPECT_TRUE(clicks[2]->isRightClick());
    EXPECT_FALSE(clicks[3].has_value());

    // A button or modifier name that the window server doesn't know refuses the whole request, so
    // no click is made of it.
    EXPECT_FALSE(attempt({{"op", "menu.open"}, {"item", item->identifier()}, {"button", "middle"}}).has_value());
    EXPECT_FALSE(attempt({{"op", "menu.open"}, {"item", item->identifier()}, {"modifiers", {"hyper"}}}).has_value());
}

// What the button is set to is the window server's to keep, report and draw.
TEST_F(StatusMenuFixture, TheButtonsToolTipValueImagePositionAndTitleAreKeptByTheWindowServer) {
    auto item = bar.statusItem(StatusBar::variableLength);
    auto& button = *item->button();
    const std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    button.setImage(StatusItemImage{png, 30, false});
    button.setAttributedTitle("1234 rpm", true);
    button.setToolTip("Fans: automatic");
    button.setAccessibilityLabel("Fans");
    button.setAccessibilityValue("1234 rpm");
    auto reported = ask({{"op", "statusitem.get"}, {"item", item->identifier()}});
    // shown refers into reported, which therefore has to stay alive. The title and the image width
    // belong to the item itself, while the other settings sit under "button".
    const auto& shown = reported["button"];
    EXPECT_EQ(shown["toolTip"], "Fans: automatic");
    EXPECT_EQ(shown["accessibilityLabel"], "Fans");
    EXPECT_EQ(shown["accessibilityValue"], "1234 rpm");
    EXPECT_EQ(shown["monospacedDigits"], true);
    EXPECT_EQ(shown["imageTemplate"], false);
    // No position has been set so far, so this is what a button with an image and a title reports
    // by itself.
    EXPECT_EQ(shown["imagePosition"], "imageLeading");
    EXPECT_EQ(reported["title"], "1234 rpm");
    EXPECT_EQ(reported["imageWidth"], 30);
    EXPECT_TRUE(button.hasMonospacedDigits());

    // The position decides what shows, and so the item's width.
    const double both = reported["width"];
    button.setImagePosition(ButtonImagePosition::imageOnly);
    EXPECT_EQ(button.imagePosition(), ButtonImagePosition::imageOnly);
    const double imageOnly = ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["width"];
    button.setImagePosition(ButtonImagePosition::noImage);
    const double titleOnly = ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["width"];
    EXPECT_LT(imageOnly, both);
    EXPECT_LT(titleOnly, both);
    EXPECT_EQ(ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["button"]["imagePosition"], "noImage");

    // A plain title drops the monospaced digits.
    button.setTitle("Idle");
    EXPECT_FALSE(button.hasMonospacedDigits());
    EXPECT_EQ(ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["button"]["monospacedDigits"], false);
    EXPECT_FALSE(attempt({{"op", "statusitem.set"}, {"item", item->identifier()}, {"imagePosition", "sideways"}}).has_value());
    // The title in this request is valid and the tool tip is not. The request has to be checked as
    // a whole before any of it is applied, so the title must still be "Idle" afterwards.
    EXPECT_FALSE(attempt({{"op", "statusitem.set"}, {"item", item->identifier()}, {"toolTip", 5}, {"title", "changed"}}).has_value());
    EXPECT_EQ(ask({{"op", "statusitem.get"}, {"item", item->identifier()}})["title"], "Idle") << "a refused change changes nothing";
}

TEST_F(StatusMenuFixture, ALiveItemsLengthChangesAndAVeryLongItemPushesTheItemsLeftOfItOffScreen) {
    // The profile is loaded before the items exist, so they are placed on the screen it describes.
    machine.with([](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile("laptop-14")); });
    // The item made first stands on the right, and the next one is placed to its left. Giving each
    // its name is the first use that makes it join, so the order of these lines decides the
    // layout.
    auto right = bar.statusItem(StatusBar::variableLength);
    right->setAutosaveName("kelvory.right");
    auto left = bar.statusItem(StatusBar::variableLength);
    left->setAutosaveName("kelvory.left");
    auto frame = [&](StatusItem& item) { return *user->request({{"op", "statusitem.get"}, {"item", item.identifier()}}); };
    // An item is anchored at its right edge, x plus width. The edge is noted once here and must
    // hold for every length tried below.
    const double screenRight = frame(*right)["frame"]["x"].get<double>() + frame(*right)["frame"]["width"].get<double>();
    // Growing moves the left edge only. At 10000 the item starts at its right edge minus 10000,
    // which is negative on any screen narrower than that, and its neighbour is pushed out further
    // still.
    for (double length : {0.0, 5.0, 10000.0}) {
        right->setLength(length);
        EXPECT_EQ(right->length(), length);
        const auto shown = frame(*right)["frame"];
        EXPECT_EQ(shown["width"], length);
        EXPECT_EQ(shown["x"].get<double>() + shown["width"].get<double>(), screenRight) << "it keeps its right edge";
    }
    const auto pushed = frame(*left)["frame"];
    // A right edge at or below 0 means that no part of the item reaches the screen.
    EXPECT_LE(pushed["x"].get<double>() + pushed["width"].get<double>(), 0) << "the item left of it is off screen";
}

TEST_F(StatusMenuFixture, AnotherProcessHearsNothingOfThisOnesMenu) {
    auto item = bar.statusItem(StatusBar::variableLength);
    auto delegate = std::make_shared<CountingDelegate>();
    item->setMenu(delegate->menu());
    // A second application whose bar listens too.
    std::shared_ptr<simmac::MachineAccess> otherAccess = machine.connect({.pid = 4400, .executablePath = "/x/Other", .name = "Other"});
    auto other = *Application::connect(otherAccess, {.bundleIdentifier = "com.example.other", .name = "Other"});
    // Both bars listen on the same queue, so a choice delivered to the wrong application would run
    // within the same ask and be noticed.
    StatusBar otherBar{other, nullptr, dispatch.mainQueue()};
    auto otherItem = otherBar.statusItem(StatusBar::variableLength);
    int otherChosen = 0;
    // The title is the same as in the first application's menu, so matching by title alone would
    // run this action as well.
    otherItem->setMenu(std::vector<StatusMenuItem>{{.title = "Say Hello", .action = [&] { ++otherChosen; }}});

    ask({{"op", "menu.open"}, {"item", item->identifier()}});
    ask({{"op", "menu.choose"}, {"title", "Say Hello"}});
    EXPECT_EQ(delegate->chosen, 1);
    EXPECT_EQ(otherChosen, 0);
}

}  // namespace
