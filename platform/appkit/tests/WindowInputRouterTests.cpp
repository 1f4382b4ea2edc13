// A window hands what the window server routes to it to the view tree that fills it: the
// pointer lands on the control the screen shows there, even when the screen shows the content
// at another size than it was laid out in, and the tree's controls reach Accessibility.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowInputRouter.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/ui/ViewHost.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

// fromEvent gives an empty optional for anything it can't use, without throwing, so a caller can
// hand it whatever event arrives. The second argument is the owner whose events are wanted.
TEST(RoutedWindowInputTest, ReadsOnlyItsOwnersEventsAndScalesToTheLaidOutContent) {
    const json mouse = {{"event", "window.mouse"}, {"owner", 7},     {"window", 101}, {"type", "dragged"},
                        {"location", {{"x", 50}, {"y", 10}}}, {"contentSize", {{"width", 400}, {"height", 272}}},
                        {"clickCount", 2}, {"modifiers", 0x120000 | 0x8}, {"button", 1}};
    const auto read = RoutedWindowInput::fromEvent(mouse, 7);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->window, 101);
    EXPECT_EQ(read->mouse.type, ui::MouseEvent::Type::dragged);
    EXPECT_EQ(read->mouse.clickCount, 2);
    EXPECT_EQ(read->mouse.button, 1);
    // The event carried 0x120008, and only the low 0x8 is gone from the result.
    EXPECT_EQ(read->mouse.modifiers, 0x120000u) << "device bits left out";
    // The content is shown at 400 by 272 and laid out at 800 by 544, a factor of 2 each way, so
    // the point (50, 10) becomes (100, 20).
    const auto p = RoutedWindowInput::scaled(read->mouse.location, read->shown, {800, 544});
    EXPECT_DOUBLE_EQ(p.x, 100);
    EXPECT_DOUBLE_EQ(p.y, 20);

    struct Case {
        const char* name;
        json event;
    };
    // Each case has one thing wrong with it, named beside it. An owner of "7" as text must not
    // pass for the number 7.
    const std::vector<Case> unread = {
        {"another owner's", {{"event", "window.key"}, {"owner", 8}, {"window", 101}, {"key", "a"}}},
        {"an owner that is text", {{"event", "window.key"}, {"owner", "7"}, {"window", 101}, {"key", "a"}}},
        {"no window", {{"event", "window.key"}, {"owner", 7}, {"key", "a"}}},
        {"no key", {{"event", "window.key"}, {"owner", 7}, {"window", 101}}},
        {"an unknown mouse type", {{"event", "window.mouse"}, {"owner", 7}, {"window", 101}, {"type", "hover"}, {"location", {{"x", 1}, {"y", 1}}}}},
        {"a location of text", {{"event", "window.scroll"}, {"owner", 7}, {"window", 101}, {"location", {{"x", "1"}, {"y", 1}}}, {"deltaX", 0}, {"deltaY", 1}}},
        {"a press without an id", {{"event", "window.axPress"}, {"owner", 7}, {"window", 101}}},
        {"not an object", json::array({1, 2})},
    };
    for (const auto& c : unread) EXPECT_FALSE(RoutedWindowInput::fromEvent(c.event, 7)) << c.name;
}

// The router is declared last because it is built from the application, the queue and the host,
// and it is destroyed before them.
struct WindowInputRouterTest : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    TestDispatch dispatch;
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app = *Application::connect(
        access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory", .activationPolicy = ActivationPolicy::accessory});
    std::shared_ptr<simmac::MachineAccess> user = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
    int presses = 0;
    // The button is 200 by 40 in the layout, so at half scale it covers about 100 by 20 on screen.
    // The spacer below it takes no presses.
    ui::ViewHost host{[this] {
        return ui::VStack({ui::Button("Install Helper\u2026", [this] { ++presses; }).frame(200, 40), ui::Spacer()});
    }};
    // Laid out at twice the size the screen shows it in.
    const ui::Size laidOut{800, 544};
    int number = *app->openWindow({.title = "Fans", .frame = {100, 300, 400, 300}});
    // The window number and the laid-out size are passed as functions, so the router can ask for
    // them when it needs them instead of keeping a copy.
    WindowInputRouter router{app, dispatch.mainQueue(), host, [this] { return number; }, [this] { return laidOut; }};

    // Input reaches the router through the main queue, so the queue is run before returning and
    // the caller sees the finished effect.
    json ask(const json& request) {
        auto reply = user->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        dispatch.runUntilIdle();
        return reply ? *reply : json();
    }
};

TEST_F(WindowInputRouterTest, AClickWhereTheScreenShowsAButtonPressesItAndAccessibilityFindsItThere) {
    app->makeKeyAndOrderFront(number);
    // The controls are published before the tree is read, since the test finds the button through
    // Accessibility and not from the layout.
    router.publishAccessibility();
    const auto tree = ask({{"op", "ax.tree"}, {"app", "Kelvory"}});
    std::optional<json> button;
    for (const auto& window : tree["applications"][0]["windows"])
        for (const auto& c : window["controls"])
            if (c["title"] == "Install Helper\u2026") button = c;
    ASSERT_TRUE(button) << tree.dump();
    // The frame is an array of x, y, width and height in screen coordinates. The click goes to x
    // plus half the width and y plus half the height, the button's middle, and the router has to
    // scale that point back into the larger layout.
    const auto& f = (*button)["frame"];
    ask({{"op", "input.click"}, {"x", f[0].get<double>() + f[2].get<double>() / 2}, {"y", f[1].get<double>() + f[3].get<double>() / 2}});
    EXPECT_EQ(presses, 1);
    // Beside it, the click lands on nothing.
    ask({{"op", "input.click"}, {"x", f[0].get<double>() + f[2].get<double>() + 20}, {"y", f[1].get<double>() + f[3].get<double>() / 2}});
    // The second click was at the same height but 20 past the right edge, so x alone put it
    // outside the button.
    EXPECT_EQ(presses, 1);
    // Accessibility's press reaches the same action.
    ask({{"op", "ax.press"}, {"window", number}, {"id", (*button)["id"]}});
    // This press names the window and the control's id and uses no coordinates, so it doesn't
    // depend on the scaling.
    EXPECT_EQ(presses, 2);
}

}  // namespace
