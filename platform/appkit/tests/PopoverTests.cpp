// A popover shown from a status item's button over the window server, the way a utility's
// menu-bar icon toggles it: shown below the button, closed by the application or by a click
// outside, with the did-close callback either way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Popover.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

// The members build on one another in declaration order: the machine needs the clock, the
// application its connection, the status bar and popover the application and the main queue.
// Moving one above what it uses would read it before it is constructed. The application is an
// accessory, as a menu-bar utility is.
struct PopoverFixture : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    TestDispatch dispatch;
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app = *Application::connect(
        access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory", .activationPolicy = ActivationPolicy::accessory});
    StatusBar bar{app, nullptr, dispatch.mainQueue()};
    std::shared_ptr<StatusItem> item = bar.statusItem(StatusBar::squareLength);
    std::unique_ptr<Popover> popover = std::make_unique<Popover>(app, dispatch.mainQueue());
    // A count rather than a flag, so a callback that comes twice for one close is noticed.
    int didClose = 0;
    // The user's hand: the simmac tool.
    std::shared_ptr<simmac::MachineAccess> user = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});

    PopoverFixture() {
        popover->setBehavior(Popover::Behavior::transient);
        popover->setContentSize({340, 200});
        popover->setDidClose([this] { ++didClose; });
        // The icon's action as the Displays item has it: close a shown popover, else show it.
        item->button()->setAction([this](const std::optional<StatusClickEvent>&) {
            // The choice rests on the popover's own state, so after a close the application didn't
            // start, isShown() must already be false or the next click would close instead of
            // show.
            if (popover->isShown()) popover->close();
            else popover->show(*item->button()->bounds(), *item->button(), Popover::Edge::minY);
        });
    }
    // Sends a request as the user, then runs the dispatch queues until idle, so the application's
    // handlers have finished before the test looks at the result. A failed request is recorded
    // with its message and gives null JSON, which lets the test go on.
    json ask(const json& request) {
        auto reply = user->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        dispatch.runUntilIdle();
        return reply ? *reply : json();
    }
    // Clicks go through the machine by the item's identifier rather than calling the action
    // directly, so the path from the window server to the button is covered too.
    void clickIcon() { ask({{"op", "menu.open"}, {"item", item->identifier()}}); }
    json shownPopovers() { return ask({{"op", "popovers"}}); }
};

TEST_F(PopoverFixture, TheIconTogglesThePopoverBelowItsButton) {
    clickIcon();
    ASSERT_TRUE(popover->isShown());
    const auto window = popover->window();
    ASSERT_TRUE(window.has_value());
    const auto button = item->button()->window();
    ASSERT_TRUE(button.has_value());
    // y grows upward here: y plus height is the popover's top edge, and the button's y is its
    // bottom edge. A popover 200 high thus has its y 200 below the button's.
    EXPECT_EQ(window->y + window->height, button->y) << "its top is the button's lower edge";
    EXPECT_EQ(window->width, 340);
    EXPECT_EQ(window->className, "_NSPopoverWindow");
    EXPECT_EQ(shownPopovers().size(), 1u);

    clickIcon();
    EXPECT_FALSE(popover->isShown());
    EXPECT_TRUE(shownPopovers().empty());
    // The callback also comes when the application itself closes the popover.
    EXPECT_EQ(didClose, 1);

    clickIcon();
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(shownPopovers().size(), 1u) << "one popover, shown again";
}

TEST_F(PopoverFixture, AShownPopoverTakesANewSizeAtOnceStillHangingFromItsButton) {
    clickIcon();
    ASSERT_TRUE(popover->isShown());
    // Copied before the resize, to compare the frame and window number with afterwards.
    const auto before = *popover->window();
    popover->setContentSize({340, 254});
    const auto after = popover->window();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->number, before.number) << "the same window";
    EXPECT_EQ(after->height, 254);
    // Growing from 200 to 254 high has to lower y by 54, since the top edge is what stays put.
    EXPECT_EQ(after->y + after->height, before.y + before.height) << "its top stays at the button";
    EXPECT_EQ(shownPopovers().size(), 1u);
    EXPECT_EQ(didClose, 0);
}

TEST_F(PopoverFixture, AClickOutsideClosesItAndTheApplicationHearsOfIt) {
    clickIcon();
    const std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    popover->setContentImage(png);
    // The window number becomes text because the reply's "windows" is a JSON object, whose keys
    // are strings. Only the presence of an entry is checked, not the picture in it.
    const auto number = std::to_string(popover->window()->number);
    EXPECT_TRUE(ask({{"op", "screen.contents"}})["windows"].contains(number)) << "its content is drawn in its window";

    // The point lies outside the popover. The close starts at the window server, and ask() runs
    // the queues, so the popover has heard of it by the next line.
    ask({{"op", "input.click"}, {"x", 10}, {"y", 600}});
    EXPECT_FALSE(popover->isShown());
    EXPECT_EQ(didClose, 1);
    EXPECT_FALSE(popover->window().has_value());

    // The next click on the icon shows it again rather than closing what is gone.
    clickIcon();
    EXPECT_TRUE(popover->isShown());
}

// Overrides the fixture's transient behaviour before showing. The click is the same as in the test
// above, so only the behaviour can make the difference.
TEST_F(PopoverFixture, AnApplicationDefinedPopoverStaysThroughClicksOutside) {
    popover->setBehavior(Popover::Behavior::applicationDefined);
    clickIcon();
    ask({{"op", "input.click"}, {"x", 10}, {"y", 600}});
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(didClose, 0);
}

TEST_F(PopoverFixture, APopoverGoneWithItsOwnerOrItsItemLeavesNothingBehind) {
    clickIcon();
    // Released while shown, without close(); running the queues lets any work this leaves behind
    // finish before the machine is asked.
    popover.reset();
    dispatch.runUntilIdle();
    EXPECT_TRUE(shownPopovers().empty()) << "a released popover closes";
    EXPECT_EQ(didClose, 0) << "nobody is left to tell";

    Popover again(app, dispatch.mainQueue());
    // Fetched while the item is still in the bar, as the test needs the button after removal. The
    // fixture's shared pointer keeps the StatusItem alive meanwhile.
    StatusBarButton* button = item->button();
    bar.removeStatusItem(*item);
    EXPECT_FALSE(again.show({0, 0, 22, 22}, *button, Popover::Edge::minY)) << "an item out of the bar";
}

}  // namespace

// Both readers turn untrusted JSON into a number or nothing. A close counts only when the owner is
// an integer equal to the given pid and the popover number is an integer that fits 32 bits:
// 4294967299 is 2^32 + 3, so plain narrowing would take it for popover 3.
TEST(PopoverMessageTest, OnlyAnOwnersWellFormedCloseIsReadAndNothingThrows) {
    const std::pair<const char*, std::optional<int>> events[] = {
        {R"({"event":"popover.closed","owner":4300,"popover":3})", 3},
        {R"({"event":"popover.closed","owner":17,"popover":3})", std::nullopt},
        {R"({"event":"popover.closed","owner":"4300","popover":3})", std::nullopt},  // threw on the event thread
        {R"({"event":"popover.closed","owner":4301,"popover":3})", std::nullopt},
        {R"({"event":"popover.closed","popover":3})", std::nullopt},
        {R"({"event":"popover.closed","owner":4300,"popover":4294967299})", std::nullopt},  // wrapped to 3
        {R"({"event":"popover.closed","owner":4300,"popover":"3"})", std::nullopt},
        {R"([4300, 3])", std::nullopt},
    };
    for (const auto& [text, expected] : events) EXPECT_EQ(Popover::closedFromEvent(json::parse(text), 4300), expected) << text;
    EXPECT_EQ(Popover::shownFromReply(json::parse(R"({"popover":3,"window":101})")), (Popover::Shown{3, 101}));
    // The popover number is required but the window number isn't: text in place of the window
    // gives 0, and the popover is still reported as shown.
    EXPECT_EQ(Popover::shownFromReply(json::parse(R"({"popover":3,"window":"101"})")), (Popover::Shown{3, 0}));
    // Refused are zero, text, 2147483648, which is one past the largest 32-bit signed integer, and
    // a reply that isn't an object.
    for (const char* refused : {R"({"popover":0})", R"({"popover":"3"})", R"({"popover":2147483648})", R"("popover")"})
        EXPECT_FALSE(Popover::shownFromReply(json::parse(refused))) << refused;
}
