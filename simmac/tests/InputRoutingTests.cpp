// Where the pointer, the wheel and the keys go once they have passed the event taps: status
// items, open menus, alerts and the windows under the pointer, in their content's coordinates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/AlertLayout.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/MenuLayout.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// laptop-14: a 1512 × 982 screen; window frames count y up, clicks y down from the top.
constexpr double kTop = 982;

// Sets up one machine with three connections. tool_ injects the input and reads the state back,
// app_ is Example, whose events the tests collect, and other_ competes with it for the front and
// for the pointer.
class InputRoutingTest : public ::testing::Test {
protected:
    InputRoutingTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        app_ = local_.connect({.pid = 77, .executablePath = "/x/Example", .name = "Example"});
        other_ = local_.connect({.pid = 78, .name = "Other"});
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.example"}, {"name", "Example"}, {"activationPolicy", "accessory"}});
        ask(*other_, {{"op", "hello"}, {"bundleIdentifier", "com.other"}, {"name", "Other"}});
        for (const char* pattern : {"window.*", "statusitem.clicked", "menu.*", "alert.answered", "app.activated"})
            subscriptions_.push_back(app_->subscribe(pattern, [this](const json& e) { heard_.push_back(e); }));
    }
    // Sends a request that has to succeed. A refusal is recorded as a test failure and gives null,
    // so the test can go on; a test that expects a refusal calls request() itself.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    // update() replaces whole top-level keys, so an extra “style” of [] drops the three default
    // styles instead of adding to them. The frame is x, y, width, height with y counted up.
    int open(MachineAccess& access, const json& frame, json extra = json::object()) {
        json request = {{"op", "window.open"}, {"title", "W"}, {"frame", frame}, {"style", {"titled", "closable", "resizable"}}};
        request.update(extra);
        return ask(access, request)["number"];
    }
    // Without a “phase” one request stands for the press and the release, so a single click on a
    // window shows up as two entries in mouse().
    void click(double x, double y, json extra = json::object()) {
        json request = {{"op", "input.click"}, {"x", x}, {"y", y}};
        request.update(extra);
        ask(*tool_, request);
    }
    void key(const std::string& chord) { ask(*tool_, {{"op", "input.key"}, {"key", chord}}); }
    // What the application heard of one kind, in order.
    std::vector<json> heard(const std::string& name) {
        std::vector<json> found;
        for (const auto& e : heard_)
            if (e["event"] == name) found.push_back(e);
        return found;
    }
    // The presses, drags and releases a window heard (hovering left out).
    std::vector<json> mouse() {
        std::vector<json> found;
        for (const auto& e : heard("window.mouse"))
            if (e["type"] != "moved") found.push_back(e);
        return found;
    }
    json window(int number) {
        for (const auto& w : ask(*tool_, {{"op", "windows.detail"}}))
            if (w["number"] == number) return w;
        return nullptr;
    }

    // The order matters: local_ is built from clock_, and since members are destroyed from the
    // last up, the subscriptions go before heard_, which their callbacks fill, and the connections
    // before the machine.
    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_, app_, other_;
    std::vector<json> heard_;
    std::vector<Subscription> subscriptions_;
};

TEST_F(InputRoutingTest, APressGoesToTheTopmostWindowInItsContentAndTheDragAndReleaseFollowIt) {
    // With y up, back covers x 100–500, y 300–600 and front x 300–700, y 200–500, so they share x
    // 300–500, y 300–500. The one opened later lies on top.
    const int back = open(*app_, {100, 300, 400, 300});
    const int front = open(*app_, {300, 200, 400, 300});
    heard_.clear();
    // Over both windows: the front one gets it, 28 points of title bar above its content.
    const double contentTop = kTop - 500 + 28;
    // contentTop is 982 − 500 + 28 = 510, so the press at (350, 520) lies 50 right of front's left
    // edge and 10 below its title bar.
    ask(*tool_, {{"op", "input.click"}, {"x", 350}, {"y", contentTop + 10}, {"phase", "down"}});
    ask(*tool_, {{"op", "input.pointer"}, {"x", 50}, {"y", 900}});  // dragged out of both windows
    // The release names no position; it goes to front although the pointer now lies outside it,
    // because the press bound the drag to that window.
    ask(*tool_, {{"op", "input.click"}, {"phase", "up"}});
    const auto pressed = mouse();
    ASSERT_EQ(pressed.size(), 3u);
    for (const auto& e : pressed) EXPECT_EQ(e["window"], front) << e.dump();
    EXPECT_EQ(pressed[0]["type"], "down");
    EXPECT_EQ(pressed[0]["location"], json({{"x", 50.0}, {"y", 10.0}}));
    EXPECT_EQ(pressed[0]["contentSize"], json({{"width", 400.0}, {"height", 272.0}}));
    EXPECT_EQ(pressed[0]["clickCount"], 1);
    EXPECT_EQ(pressed[0]["button"], 0);
    EXPECT_EQ(pressed[1]["type"], "dragged");
    // Content coordinates may leave the content: 50 − 300 = −250 across and 900 − 510 = 390 down.
    EXPECT_EQ(pressed[1]["location"], json({{"x", -250.0}, {"y", 900 - contentTop}}));
    EXPECT_EQ(pressed[2]["type"], "up");

    // Where only the back window lies, it gets the press (a right one, with Shift and a double count).
    heard_.clear();
    ask(*tool_, {{"op", "input.key"}, {"key", "shift"}, {"phase", "down"}});
    // The point (150, 415) is left of front, which starts at x 300, and 5 points into back's
    // content, which starts at 982 − 600 + 28 = 410.
    click(150, kTop - 600 + 28 + 5, {{"button", "right"}, {"count", 2}});
    ask(*tool_, {{"op", "input.key"}, {"key", "shift"}, {"phase", "up"}});
    const auto right = mouse();
    // A count of 2 gives down, up, down, up, so index 2 is the second press and carries the click
    // count 2.
    ASSERT_EQ(right.size(), 4u);
    EXPECT_EQ(right[0]["window"], back);
    EXPECT_EQ(right[0]["button"], 1);
    EXPECT_EQ(right[0]["modifiers"], 0x20000);
    EXPECT_EQ(right[2]["clickCount"], 2);
}

TEST_F(InputRoutingTest, WindowsThatIgnoreTheMouseLetItThroughAndAClickActivatesUnlessThePanelDoesNot) {
    const int beneath = open(*app_, {100, 300, 400, 300});
    // Same frame as the window beneath, opened later and in front once Other is active, so it
    // would take the click if it didn't ignore the mouse.
    open(*other_, {100, 300, 400, 300}, {{"ignoresMouseEvents", true}, {"style", json::array()}});
    // Puts Other in front, so that 77 as the frontmost application afterwards can be put down to
    // the click.
    ask(*other_, {{"op", "app.activate"}});
    heard_.clear();
    click(200, kTop - 450);
    ASSERT_EQ(mouse().size(), 2u);
    EXPECT_EQ(mouse()[0]["window"], beneath);
    EXPECT_EQ(ask(*tool_, {{"op", "apps"}})["frontmost"], 77) << "clicking a window activates its application";
    EXPECT_TRUE(window(beneath)["isKey"].get<bool>());

    // A non-activating panel of the other application takes the click but leaves Example active.
    const int panel = open(*other_, {600, 300, 200, 200}, {{"style", {"nonactivatingPanel"}}, {"level", 3}});
    click(700, kTop - 400);
    EXPECT_EQ(ask(*tool_, {{"op", "apps"}})["frontmost"], 77);
    EXPECT_TRUE(window(panel).is_object());
}

TEST_F(InputRoutingTest, TheWheelGoesToTheWindowUnderThePointerAndKeysToTheActiveApplicationsKeyWindow) {
    const int number = open(*app_, {100, 300, 400, 300});
    // The two routes use different state: keys go by the active application and its key window,
    // the wheel by what lies under the pointer. Both are set up before the events are cleared.
    ask(*app_, {{"op", "window.makeKey"}, {"number", number}});
    ask(*app_, {{"op", "app.activate"}});
    ask(*tool_, {{"op", "input.pointer"}, {"x", 200}, {"y", kTop - 450}});
    heard_.clear();
    ask(*tool_, {{"op", "input.scroll"}, {"dy", -3}});
    // A continuous scroll is multiplied by ten on its way to the window: −2.5 becomes −25, while
    // the wheel's −3 above stays −3.
    ask(*tool_, {{"op", "input.scroll"}, {"dy", -2.5}, {"continuous", true}});
    const auto scrolls = heard("window.scroll");
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0]["window"], number);
    EXPECT_EQ(scrolls[0]["deltaY"], -3.0);
    EXPECT_EQ(scrolls[0]["continuous"], false);
    EXPECT_EQ(scrolls[1]["deltaY"], -25.0) << "a trackpad scrolls by points";
    EXPECT_EQ(scrolls[1]["continuous"], true);

    key("shift+a");
    key("tab");
    const auto keys = heard("window.key");
    // The chord shift+a is one key event with the modifier bit set, with no event of its own for
    // Shift, so two chords give two entries.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["key"], "a");
    EXPECT_EQ(keys[0]["characters"], "A");
    EXPECT_EQ(keys[0]["modifiers"], 0x20000);
    EXPECT_EQ(keys[1]["key"], "tab");
    EXPECT_EQ(keys[1]["characters"], "\t");

    // Another application in front: its key window, not Example's, gets the keys.
    ask(*other_, {{"op", "app.activate"}});
    heard_.clear();
    // Other has opened no window in this test, so the key has nowhere to go; Example's window must
    // not get it in its place.
    key("b");
    EXPECT_THAT(heard("window.key"), IsEmpty());
}

TEST_F(InputRoutingTest, AnActiveTapThatDropsAClickKeepsItFromEveryWindow) {
    open(*app_, {100, 300, 400, 300});
    // An active event tap on macOS depends on accessibility permission, so it is granted before
    // the tap is created; “*” covers Other without naming its executable.
    ask(*tool_, {{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    const int tap = ask(*other_, {{"op", "tap.create"}, {"location", 1}, {"mask", 0xFFFFFFFF}})["tap"];
    // The verdict names the event by its seq and is sent from inside the callback. The
    // subscription is kept in dropper so that it is still alive when the click comes.
    auto dropper = other_->subscribe("tap.event", [&](const json& e) {
        (void)other_->request({{"op", "tap.reply"}, {"tap", tap}, {"seq", e["seq"]}, {"verdict", "drop"}});
    });
    heard_.clear();
    click(200, kTop - 450);
    EXPECT_THAT(mouse(), IsEmpty());
}

TEST_F(InputRoutingTest, AStatusItemClickActsAsTheButtonTellsAndItsMenuIsChosenFromWithThePointerOrKeys) {
    const int plain = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "plain"}, {"length", 30}})["item"];
    const int withMenu = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "menu"}, {"length", 30}})["item"];
    // Rows are numbered from 0 with the separator counted: First 0, the separator 1, Off 2, Last
    // 3. The paths and the highlighted value below use these numbers.
    ask(*app_, {{"op", "statusitem.setMenu"}, {"item", withMenu},
                {"menu", {{{"title", "First"}}, {{"separator", true}}, {{"title", "Off"}, {"enabled", false}}, {{"title", "Last"}}}}});
    // Turns the item's frame, y up, into a click point, y down. With y 945 and height 37 the
    // middle is 982 − 945 − 18.5 = 18.5.
    auto middle = [&](int item) {
        const auto f = ask(*tool_, {{"op", "statusitem.get"}, {"item", item}})["frame"];
        return std::pair{f["x"].get<double>() + f["width"].get<double>() / 2, kTop - f["y"].get<double>() - f["height"].get<double>() / 2};
    };
    // Left, right and Control-clicks on a button without a menu reach its owner as its current event.
    const auto [px, py] = middle(plain);
    click(px, py);
    click(px, py, {{"button", "right"}});
    // Control is pressed and let go by requests of its own; the click in between picks it up from
    // the held keys. Here it arrives as a name, not as the bit mask that window events carry.
    ask(*tool_, {{"op", "input.key"}, {"key", "ctrl"}, {"phase", "down"}});
    click(px, py);
    ask(*tool_, {{"op", "input.key"}, {"key", "ctrl"}, {"phase", "up"}});
    const auto clicks = heard("statusitem.clicked");
    ASSERT_EQ(clicks.size(), 3u);
    EXPECT_EQ(clicks[0]["item"], plain);
    EXPECT_EQ(clicks[0]["currentEvent"]["button"], "left");
    EXPECT_EQ(clicks[1]["currentEvent"]["button"], "right");
    EXPECT_EQ(clicks[2]["currentEvent"]["modifiers"], json::array({"control"}));

    // The menu opens on the press; a click on a row chooses it.
    const auto [mx, my] = middle(withMenu);
    click(mx, my);
    ASSERT_TRUE(ask(*tool_, {{"op", "menu.show"}}).is_object());
    const auto& screen = local_.with([](Machine& m) { return m.screens().front(); });
    // Needs an open menu, as it lays out what menu.show returns. The item's frame goes in with y
    // up; the rows come out with y down and can be clicked as they are.
    auto layout = [&] {
        const auto f = ask(*tool_, {{"op", "statusitem.get"}, {"item", withMenu}})["frame"];
        return MenuLayout::of(ask(*tool_, {{"op", "menu.show"}}), screen.frame, screen.menuBarHeight,
                              Rect{f["x"], f["y"], f["width"], f["height"]});
    };
    auto rowMiddle = [&](std::size_t index) {
        const auto l = layout();
        return std::pair{l.frame.x + 40, l.rows[index].top + l.rows[index].height / 2};
    };
    heard_.clear();
    const auto [dx, dy] = rowMiddle(2);  // disabled: the menu stays open
    click(dx, dy);
    EXPECT_TRUE(ask(*tool_, {{"op", "menu.show"}}).is_object());
    const auto [lx, ly] = rowMiddle(3);
    click(lx, ly);
    ASSERT_EQ(heard("menu.chosen").size(), 1u);
    EXPECT_EQ(heard("menu.chosen")[0]["path"], json::array({3}));
    EXPECT_TRUE(ask(*tool_, {{"op", "menu.show"}}).is_null());

    // A click outside closes it with no choice; arrows skip what can't be chosen, Return chooses.
    heard_.clear();
    click(mx, my);
    click(700, 600);
    EXPECT_THAT(heard("menu.chosen"), IsEmpty());
    EXPECT_EQ(heard("menu.closed").size(), 1u);
    click(mx, my);
    // The first Down lands on row 0, the second passes rows 1 and 2 and lands on 3.
    key("down");
    key("down");
    EXPECT_EQ(ask(*tool_, {{"op", "menu.show"}})["highlighted"], 3) << "past the separator and the disabled row";
    key("return");
    ASSERT_EQ(heard("menu.chosen").size(), 1u);
    EXPECT_EQ(heard("menu.chosen")[0]["path"], json::array({3}));
    click(mx, my);
    key("escape");
    EXPECT_TRUE(ask(*tool_, {{"op", "menu.show"}}).is_null());
    // Still the one choice made with Return: heard_ wasn't cleared since, and Escape added none.
    EXPECT_EQ(heard("menu.chosen").size(), 1u);
}

TEST_F(InputRoutingTest, ASubmenuOpensBesideItsRowAndItsItemsAreChosenByPointerOrKeys) {
    const int item = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "awake"}, {"length", 30}})["item"];
    ask(*app_, {{"op", "statusitem.setMenu"}, {"item", item},
                {"menu", {{{"title", "Indefinitely"}},
                          {{"title", "Start Session"}, {"submenu", {{{"title", "15 Minutes"}}, {{"title", "30 Minutes"}}}}}}}});
    const auto f = ask(*tool_, {{"op", "statusitem.get"}, {"item", item}})["frame"];
    const double mx = f["x"].get<double>() + 5, my = kTop - f["y"].get<double>() - 5;
    const auto screen = local_.with([](Machine& m) { return m.screens().front(); });
    // Lays out the menu and, if one is open, the submenu beside it; submenuOf gives nothing while
    // no row's submenu is open.
    auto layouts = [&] {
        const auto open = ask(*tool_, {{"op", "menu.show"}});
        const auto menu = MenuLayout::of(open, screen.frame, screen.menuBarHeight, Rect{f["x"], f["y"], f["width"], f["height"]});
        return std::pair{menu, MenuLayout::submenuOf(open, menu, screen.frame)};
    };
    // By the pointer: resting on "Start Session" opens its submenu; a click there chooses.
    click(mx, my);
    // Not const, because std::tie assigns the new layouts to both names after the pointer has
    // moved.
    auto [menu, submenu] = layouts();
    EXPECT_FALSE(submenu.has_value());
    ask(*tool_, {{"op", "input.pointer"}, {"x", menu.frame.x + 40}, {"y", menu.rows[1].top + 5}});
    std::tie(menu, submenu) = layouts();
    ASSERT_TRUE(submenu.has_value());
    // The menu hangs at the screen's right end, so its submenu opens to the left of it.
    EXPECT_DOUBLE_EQ(submenu->frame.x + submenu->frame.width, menu.frame.x + 4);
    EXPECT_DOUBLE_EQ(submenu->frame.y, menu.rows[1].top - 5);
    click(submenu->frame.x + 40, submenu->rows[1].top + 5);
    ASSERT_EQ(heard("menu.chosen").size(), 1u);
    EXPECT_EQ(heard("menu.chosen")[0]["path"], json::array({1, 1}));

    // By the keys: down to the row, right into the submenu, down, Return.
    heard_.clear();
    click(mx, my);
    // Down, Down highlights row 1; Right enters the submenu at its row 0; Down moves to 1 and
    // Return chooses [1, 1].
    for (const char* k : {"down", "down", "right", "down", "return"}) key(k);
    ASSERT_EQ(heard("menu.chosen").size(), 1u);
    EXPECT_EQ(heard("menu.chosen")[0]["path"], json::array({1, 1}));
}

TEST_F(InputRoutingTest, AnAlertsButtonsTakeClicksAndReturnEscapeAndTypingWork) {
    const auto& screen = local_.with([](Machine& m) { return m.screens().front(); });
    // Responses count from 1000 in button order: Stop is 1000 and Cancel 1001. The fields default
    // to none; an array gives one text field per entry with that text in it.
    auto show = [&](json fields = json::array()) {
        return ask(*app_, {{"op", "alert.show"}, {"messageText", "Stop the server?"}, {"buttons", {"Stop", "Cancel"}},
                           {"textFields", fields}});
    };
    struct Case {
        const char* name;
        std::function<void(const json& alert)> answer;
        int response;
    };
    const std::vector<Case> cases = {
        {"a click on the second button", [&](const json& alert) {
             const auto r = AlertLayout::of(alert, screen.frame).buttons[1];
             click(r.midX(), r.midY());
         }, 1001},
        {"Return: the default button", [&](const json&) { key("return"); }, 1000},
        {"Escape: Cancel", [&](const json&) { key("escape"); }, 1001},
    };
    for (const auto& c : cases) {
        heard_.clear();
        const auto alert = show();
        // A click on the alert brings its application forward, so it takes the keys.
        const auto frame = AlertLayout::of(alert, screen.frame).frame;
        click(frame.x + 5, frame.y + 5);
        c.answer(alert);
        ASSERT_EQ(heard("alert.answered").size(), 1u) << c.name;
        EXPECT_EQ(heard("alert.answered")[0]["response"], c.response) << c.name;
    }

    heard_.clear();
    const auto alert = show(json::array({"", "x"}));
    const auto field = AlertLayout::of(alert, screen.frame).fields[1];
    click(field.midX(), field.midY());
    // Traced in the second field: “x”, “xO”, “xOk”, and back to “xO” after Delete. Tab goes from
    // the last field round to the first, where “n” is typed before Return answers.
    key("shift+o");
    key("k");
    key("delete");
    key("tab");
    key("n");
    key("return");
    ASSERT_EQ(heard("alert.answered").size(), 1u);
    EXPECT_EQ(heard("alert.answered")[0]["textFields"], json::array({"n", "xO"}));
}

TEST_F(InputRoutingTest, AnOpenPanelTakesATypedPathWithReturnAndCancelsWithEscapeOrItsButton) {
    // The fixture doesn't subscribe to panel answers. The new subscription joins the others so
    // that it lives as long as they do.
    subscriptions_.push_back(app_->subscribe("openpanel.answered", [this](const json& e) { heard_.push_back(e); }));
    const std::string folder = "/tmp";
    auto run = [&] {
        ask(*app_, {{"op", "openpanel.run"}, {"prompt", "Choose"}, {"canChooseDirectories", true}});
        const auto panel = ask(*tool_, {{"op", "openpanels"}}).back();
        const auto [x, y] = std::pair{panel["layout"]["frame"][0].get<double>() + 5, panel["layout"]["frame"][1].get<double>() + 5};
        click(x, y);  // brings its application forward
        return panel;
    };
    run();
    for (const char c : std::string("/no-such-place")) key(std::string(1, c));
    key("return");
    EXPECT_THAT(heard("openpanel.answered"), IsEmpty()) << "a path the panel can't show isn't chosen";
    EXPECT_EQ(ask(*tool_, {{"op", "openpanels"}}).back()["typed"], "/no-such-place");
    key("escape");
    ASSERT_EQ(heard("openpanel.answered").size(), 1u);
    // 0 is the cancelled response, by key here and by button at the end; 1 is a choice.
    EXPECT_EQ(heard("openpanel.answered")[0]["response"], 0);

    heard_.clear();
    // A new panel starts with no typed text: the answer is /tmp, without the path typed into the
    // first one.
    run();
    for (const char c : folder) key(std::string(1, c));
    key("return");
    ASSERT_EQ(heard("openpanel.answered").size(), 1u);
    EXPECT_EQ(heard("openpanel.answered")[0]["response"], 1);
    EXPECT_EQ(heard("openpanel.answered")[0]["urls"], json::array({folder}));

    heard_.clear();
    const auto panel = run();
    const auto& cancel = panel["layout"]["buttons"][1];
    click(cancel[0].get<double>() + 10, cancel[1].get<double>() + 10);
    ASSERT_EQ(heard("openpanel.answered").size(), 1u);
    EXPECT_EQ(heard("openpanel.answered")[0]["response"], 0);
}

TEST_F(InputRoutingTest, WindowsMoveByTheirTitleBarAndResizeAtTheirEdgesWithinTheirLimits) {
    const int number = open(*app_, {100, 300, 400, 300}, {{"minSize", {{"width", 300}, {"height", 200}}},
                                                         {"maxSize", {{"width", 600}, {"height", 500}}}});
    auto drag = [&](double x1, double y1, double x2, double y2) {
        ask(*tool_, {{"op", "input.click"}, {"x", x1}, {"y", y1}, {"phase", "down"}});
        ask(*tool_, {{"op", "input.pointer"}, {"x", x2}, {"y", y2}});
        ask(*tool_, {{"op", "input.click"}, {"phase", "up"}});
    };
    auto frame = [&] { return window(number)["frame"]; };
    // The window's top edge is at 982 − 600 = 382, so y 392 is 10 points into the 28-point title
    // bar. 50 down on the screen is 50 off y in the frame: 300 becomes 250.
    drag(300, kTop - 600 + 10, 350, kTop - 600 + 60);  // the title bar, 50 right and 50 down
    EXPECT_EQ(frame(), json({{"x", 150.0}, {"y", 250.0}, {"width", 400.0}, {"height", 300.0}}));
    EXPECT_THAT(mouse(), IsEmpty()) << "the window server moves the window itself";

    // The right edge out past the largest width; the bottom edge up past the smallest height.
    drag(549, kTop - 400, 1000, kTop - 400);
    // After the move the frame spans x 150–550, so x 549 grabs the right edge. Dragged to 1000 it
    // would be about 850 wide; maxSize holds it at 600.
    EXPECT_EQ(frame()["width"], 600.0);
    // The bottom edge is at y 250, or 732 from the top, so 731 grabs it. 200 up would leave a
    // height of 100; minSize holds it at 200, and y becomes 350 with the top still at 550.
    drag(300, kTop - 251, 300, kTop - 251 - 200);
    EXPECT_EQ(frame()["height"], 200.0);
    EXPECT_EQ(frame()["y"].get<double>() + 200, 550.0) << "the top stays where it was";
    EXPECT_FALSE(heard("window.frameChanged").empty());
}

TEST_F(InputRoutingTest, AProcessThatEndsGivesBackTheCursorThePointerAndItsWindows) {
    open(*other_, {100, 300, 400, 300});
    // Hiding is counted per process: two from Other and one from Example. When Other goes, both of
    // its hides must go with it, or the single show at the end wouldn't bring the cursor back.
    ask(*other_, {{"op", "cursor.hide"}});
    ask(*other_, {{"op", "cursor.hide"}});
    ask(*other_, {{"op", "pointer.associate"}, {"associated", false}});
    ask(*app_, {{"op", "cursor.hide"}});
    auto state = [&] { return ask(*tool_, {{"op", "session.state"}}); };
    EXPECT_TRUE(state()["cursorHidden"].get<bool>());
    EXPECT_FALSE(state()["associated"].get<bool>());
    other_.reset();
    EXPECT_TRUE(state()["cursorHidden"].get<bool>()) << "Example still hides it";
    EXPECT_TRUE(state()["associated"].get<bool>());
    ask(*app_, {{"op", "cursor.show"}});
    EXPECT_FALSE(state()["cursorHidden"].get<bool>());
    for (const auto& w : ask(*tool_, {{"op", "windows.detail"}})) EXPECT_NE(w["owner"], 78);
}

TEST_F(InputRoutingTest, PublishedControlsAreListedOnTheScreenAndAPressReachesTheirOwner) {
    const int number = open(*app_, {100, 300, 400, 300});
    // Laid out at 800 × 544, shown at 400 × 272: frames scale to what the screen shows.
    ask(*app_, {{"op", "ax.controls.set"}, {"window", number}, {"content", {{"width", 800}, {"height", 544}}},
                {"elements", {{{"id", "b"}, {"role", "AXButton"}, {"title", "Install Helper…"}, {"frame", {100, 200, 160, 40}},
                               {"actions", {"AXPress"}}},
                              {{"id", "t"}, {"role", "AXStaticText"}, {"title", "Fans"}, {"frame", {0, 0, 10, 10}}, {"enabled", false}}}}});
    const auto tree = ask(*tool_, {{"op", "ax.tree"}, {"app", "Example"}});
    const auto controls = tree["applications"][0]["windows"][0]["controls"];
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0]["title"], "Install Helper…");
    // Halved and moved to the screen, with y down: x is 100 + 100 / 2 = 150, y is 382 + 28 + 200 /
    // 2 = 510, and 160 × 40 becomes 80 × 20.
    EXPECT_EQ(controls[0]["frame"], json::array({150.0, kTop - 600 + 28 + 100, 80.0, 20.0}));
    heard_.clear();
    EXPECT_EQ(ask(*tool_, {{"op", "ax.press"}, {"window", number}, {"id", "b"}})["pressed"], true);
    ASSERT_EQ(heard("window.axPress").size(), 1u);
    EXPECT_EQ(heard("window.axPress")[0]["id"], "b");
    // A disabled control is found but not pressed, so the request succeeds with false; an id that
    // isn't there makes the request itself fail.
    EXPECT_EQ(ask(*tool_, {{"op", "ax.press"}, {"window", number}, {"id", "t"}})["pressed"], false);
    EXPECT_FALSE(tool_->request({{"op", "ax.press"}, {"window", number}, {"id", "gone"}}).has_value());
    // Another process can't publish for Example's window, nor can anyone publish nonsense.
    EXPECT_FALSE(other_->request({{"op", "ax.controls.set"}, {"window", number}, {"content", {{"width", 1}, {"height", 1}}},
                                  {"elements", json::array()}}).has_value());
    EXPECT_FALSE(app_->request({{"op", "ax.controls.set"}, {"window", number}, {"content", {{"width", 1}, {"height", 1}}},
                                {"elements", {{{"id", "x"}, {"role", "AXButton"}, {"frame", {0, 0, "wide", 1}}}}}}).has_value());
}

}  // namespace
}  // namespace kelvory::simmac
