// Popovers beside status-item buttons: where they show, what closes them, and what the window
// server refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/Popover.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PopoverFrameTest, HangsFromTheEdgeCentredOnTheAnchorAndStaysOnTheScreen) {
    const Rect screen{0, 0, 1512, 982};
    // Rectangles are x, y, width, height with y counted up, so minY is the anchor's lower edge and
    // a popover hanging there has a smaller y than its anchor.
    struct Case {
        Rect anchor;
        PopoverEdge edge;
        Rect frame;
    };
    // In the first case the anchor's centre is 1000 + 12 = 1012, so x is 1012 − 170 = 842 and y is
    // 958 − 200 = 758. At anchor x 1480 centring would give 1322, which is held to 1512 − 340 =
    // 1172. At anchor x 0 it would give −158, held to 0. In the last case y would be 912 − 100 =
    // 812 and is held to 982 − 200 = 782.
    const std::vector<Case> cases = {
        {{1000, 958, 24, 24}, PopoverEdge::minY, {842, 758, 340, 200}},   // below, centred
        {{1480, 958, 24, 24}, PopoverEdge::minY, {1172, 758, 340, 200}},  // kept inside the right edge
        {{0, 958, 24, 24}, PopoverEdge::minY, {0, 758, 340, 200}},        // and the left
        {{1000, 100, 24, 24}, PopoverEdge::maxY, {842, 124, 340, 200}},   // above
        {{1000, 500, 24, 24}, PopoverEdge::minX, {660, 412, 340, 200}},   // to the left
        {{1000, 900, 24, 24}, PopoverEdge::maxX, {1024, 782, 340, 200}},  // to the right, kept under the top
    };
    for (const auto& c : cases) EXPECT_EQ(popoverFrame(c.anchor, c.edge, 340, 200, screen), c.frame) << popoverEdgeName(c.edge);
    // At 2000 wide the popover cannot fit into 1512. Keeping the right edge inside would put x at
    // −488, so the left edge takes precedence.
    EXPECT_EQ(popoverFrame({1000, 958, 24, 24}, PopoverEdge::minY, 2000, 200, screen).x, 0) << "wider than the screen";
}

// The application owns two status items, so that a test can tell a click on the popover's own
// button from one on another item. tool_ plays the user and also the foreign process whose
// requests are refused.
class PopoverTest : public ::testing::Test {
protected:
    PopoverTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        app_ = local_.connect({.pid = 77, .name = "Example"});
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.example"}, {"name", "Example"}});
        item_ = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "main"}, {"length", -2}})["item"];
        other_ = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "other"}, {"length", -2}})["item"];
        // Each event is flattened to one text, with the reason after a space where there is one,
        // as in "popover.closed outsideClick". One list comparison then covers the order of events
        // and their reasons.
        subscription_ = app_->subscribe("popover.*", [this](const json& e) {
            heard_.push_back(e["event"].get<std::string>() + (e.contains("reason") ? " " + e["reason"].get<std::string>() : ""));
        });
    }
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    // The request comes from app_, which owns the item; the same request from another process is
    // refused. The reply carries the numbers of the popover and its window, and its frame.
    json show(const std::string& behavior = "transient") {
        return ask(*app_, {{"op", "popover.show"}, {"item", item_}, {"edge", "minY"}, {"behavior", behavior},
                           {"size", {{"width", 340}, {"height", 200}}}});
    }
    // Gives null for a window that is not on screen, so tests can ask for is_object() or is_null()
    // without a separate lookup.
    json windowListed(int number) {
        for (const auto& w : ask(*tool_, {{"op", "windows.list"}, {"onScreenOnly", true}}))
            if (w["kCGWindowNumber"] == number) return w;
        return nullptr;
    }
    // This frame has y counted up, unlike the window list's bounds and the click points; only its
    // x and width can be compared with those directly.
    json itemFrame(int item) { return ask(*tool_, {{"op", "statusitem.get"}, {"item", item}})["frame"]; }
    // The user clicks at a point of the window list's space (y down from the top).
    void clickAt(double x, double y) { ask(*tool_, {{"op", "input.click"}, {"x", x}, {"y", y}}); }
    // Hands the events over and leaves the record empty, so each expectation covers just what
    // happened since the previous one.
    std::vector<std::string> take() { return std::exchange(heard_, {}); }

    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_, app_;
    int item_ = 0, other_ = 0;
    std::vector<std::string> heard_;
    // Declared after heard_, so it is destroyed first and the callback cannot run against a vector
    // that is already gone.
    Subscription subscription_;
};

TEST_F(PopoverTest, ShowsBelowItsButtonAsAWindowAndATransientOneClosesOnAClickOutside) {
    const auto shown = show();
    EXPECT_THAT(take(), ElementsAre("popover.shown"));
    const int window = shown["window"];
    const auto listed = windowListed(window);
    ASSERT_TRUE(listed.is_object()) << "the window list shows the popover";
    EXPECT_EQ(listed["kCGWindowLayer"], 101);
    EXPECT_EQ(listed["kCGWindowOwnerPID"], 77);
    const auto button = itemFrame(item_);
    const auto& bounds = listed["kCGWindowBounds"];
    const double bar = ask(*tool_, {{"op", "statusbar.thickness"}})["thickness"];
    // The window list counts Y down from the top of the screen, so the bar's thickness is where
    // the button ends and the popover begins.
    EXPECT_EQ(bounds["Y"], bar) << "its top is the button's lower edge";
    // 170 is half the popover's width of 340: both sides are the horizontal centre, of the popover
    // and of its button. This holds as long as the popover does not have to be shifted to stay on
    // the screen.
    EXPECT_DOUBLE_EQ(bounds["X"].get<double>() + 170, button["x"].get<double>() + button["width"].get<double>() / 2);

    // Inside the popover, and on the button it hangs from (whose action toggles it): still open.
    clickAt(bounds["X"].get<double>() + 20, bounds["Y"].get<double>() + 20);
    // Half the bar's thickness is a point in the middle of the menu bar, 2 points in from the
    // button's left edge.
    clickAt(button["x"].get<double>() + 2, bar / 2);
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_TRUE(windowListed(window).is_object());

    // A point near the left edge of the screen, neither in the popover nor on its button, which is
    // what a transient popover closes on.
    clickAt(20, 500);
    EXPECT_THAT(take(), ElementsAre("popover.closed outsideClick"));
    EXPECT_TRUE(windowListed(window).is_null());
    EXPECT_THAT(ask(*tool_, {{"op", "popovers"}}), IsEmpty());
}

TEST_F(PopoverTest, AClickOnAnotherStatusItemClosesATransientPopoverButNotOnItsOwn) {
    show();
    // Opening an item's menu counts as a click on that item. The first goes to the popover's own
    // item and leaves it open; the second goes to the other item and closes it.
    ask(*tool_, {{"op", "menu.open"}, {"item", item_}});
    EXPECT_THAT(take(), ElementsAre("popover.shown"));
    ask(*tool_, {{"op", "menu.open"}, {"item", other_}});
    EXPECT_THAT(take(), ElementsAre("popover.closed outsideClick"));
}

TEST_F(PopoverTest, AnApplicationDefinedPopoverClosesOnlyWhenItsApplicationClosesIt) {
    const int popover = show("applicationDefined")["popover"];
    clickAt(20, 500);
    ask(*tool_, {{"op", "menu.open"}, {"item", other_}});
    EXPECT_THAT(take(), ElementsAre("popover.shown"));

    EXPECT_FALSE(tool_->request({{"op", "popover.close"}, {"popover", popover}}).has_value()) << "another process's";
    EXPECT_EQ(ask(*app_, {{"op", "popover.close"}, {"popover", popover}})["closed"], true);
    // Closing a popover that has gone is not an error: the reply says false and no second event is
    // sent, which the list below confirms.
    EXPECT_EQ(ask(*app_, {{"op", "popover.close"}, {"popover", popover}})["closed"], false) << "closed already";
    EXPECT_THAT(take(), ElementsAre("popover.closed application"));
}

TEST_F(PopoverTest, ShowingAShownPopoverMovesItAndRemovingItsItemClosesIt) {
    const auto first = show();
    // Naming an existing popover moves and resizes it in place. It keeps its number and its
    // window, and reports popover.shown again without a popover.closed in between.
    const auto moved = ask(*app_, {{"op", "popover.show"}, {"item", item_}, {"popover", first["popover"]}, {"edge", "minX"},
                                   {"size", {{"width", 100}, {"height", 50}}}});
    EXPECT_EQ(moved["popover"], first["popover"]);
    EXPECT_EQ(moved["window"], first["window"]);
    EXPECT_EQ(moved["frame"]["width"], 100);
    ask(*app_, {{"op", "statusitem.remove"}, {"item", item_}});
    EXPECT_THAT(take(), ElementsAre("popover.shown", "popover.shown", "popover.closed itemRemoved"));
    EXPECT_TRUE(windowListed(first["window"]).is_null());
}

TEST_F(PopoverTest, BadRequestsAreRefusedWithAReason) {
    // Hides the second item, so that the first row below has a button no popover can hang from.
    ask(*app_, {{"op", "statusitem.set"}, {"item", other_}, {"visible", false}});
    const json size = {{"width", 340}, {"height", 200}};
    // Each row is wrong in one way only, so the text looked for in the message shows which check
    // refused it. The huge values test that sizes and rectangles have an upper limit as well.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"item", other_}, {"size", size}}, "hidden"},
        {{{"item", item_}, {"size", size}, {"edge", "below"}}, "“edge”"},
        {{{"item", item_}, {"size", size}, {"behavior", "sometimes"}}, "“behavior”"},
        {{{"item", item_}}, "“size”"},
        {{{"item", item_}, {"size", {{"width", 0}, {"height", 200}}}}, "width"},
        {{{"item", item_}, {"size", {{"width", 340}, {"height", 1e9}}}}, "height"},
        {{{"item", item_}, {"size", size}, {"rect", {{"x", 1e300}, {"y", 0}, {"width", 1}, {"height", 1}}}}, "“rect”"},
        {{{"item", item_}, {"size", size}, {"rect", "everywhere"}}, "rectangle"},
    };
    // The pair is copied, not referenced, so that "op" can be added to the request while the table
    // stays const.
    for (auto [request, reason] : refused) {
        request["op"] = "popover.show";
        auto reply = app_->request(request);
        ASSERT_FALSE(reply.has_value()) << request.dump();
        EXPECT_NE(reply.error().message.find(reason), std::string::npos) << reply.error().message;
    }
    // The item and the size are valid here; only the asking process is wrong. The last check
    // confirms that no refused request left a popover behind.
    auto foreign = tool_->request({{"op", "popover.show"}, {"item", item_}, {"size", size}});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_NE(foreign.error().message.find("another process"), std::string::npos);
    EXPECT_THAT(ask(*tool_, {{"op", "popovers"}}), IsEmpty());
}

}  // namespace
}  // namespace kelvory::simmac
