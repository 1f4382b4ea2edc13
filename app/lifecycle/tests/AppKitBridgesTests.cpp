// The shell's bridges over an in-process simulated Mac: the Settings window the user closes
// and opens again, and the Dock presence following it through the window server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/lifecycle/AboutPanel.hpp"
#include "app/lifecycle/AppKitBridges.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

// One simulated Mac with two clients: access (pid 77) is the application under test, and user (pid
// 78) plays the person at the screen, so a close sent through user comes to the application from
// outside. Members are destroyed in reverse order: the window goes before its application, both go
// before the machine, and the clock the machine was built with goes last.
class AppKitBridgesTest : public ::testing::Test {
protected:
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 77, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<simmac::MachineAccess> user = machine.connect({.pid = 78, .executablePath = "/x/simmac", .name = "simmac"});
    std::shared_ptr<Application> app;
    std::unique_ptr<SettingsWindow> window;

    // A fatal failure here keeps the test body from running, so tests can use app and window
    // unchecked. This window is made without defaults or a queue; tests of the saved frame and of
    // reports on the main queue make their own.
    void SetUp() override {
        auto connected = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"});
        ASSERT_TRUE(connected.has_value());
        app = *connected;
        window = AppKitSettingsWindow::make(app, SettingsWindowSpec{});
        ASSERT_TRUE(window);
    }
    // Asked anew at each call, since a window shown again after a close has a new number. The cast
    // holds because SetUp makes the window with AppKitSettingsWindow::make.
    int number() const { return static_cast<const AppKitSettingsWindow&>(*window).number(); }
    // The user clicks the window's close button.
    void closeByUser() { ASSERT_TRUE(user->request({{"op", "window.close"}, {"number", number()}}).has_value()); }
    // The contents are keyed by the window's number as text; a failed request counts as no
    // content.
    bool hasContent() const {
        auto contents = user->request({{"op", "screen.contents"}});
        return contents && (*contents)["windows"].contains(std::to_string(number()));
    }
};

// Title and content are given once, before the close, and not again, so what the reopened window
// shows must have been kept on the application's side.
TEST_F(AppKitBridgesTest, ASettingsWindowTheUserClosedComesBackAsItWas) {
    window->setTitle("Fans");
    window->contentDidChange(ui::Form({ui::Section({ui::Text("Fans")})}));
    window->makeKeyAndOrderFront();
    // Kept because number() may differ after the reopening, while the check below needs the number
    // of the closed window.
    const int first = number();
    closeByUser();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(app->window(first).has_value());

    window->makeKeyAndOrderFront();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    auto shown = app->window(number());
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "Fans");
    EXPECT_TRUE(countsForDock(windowTraits(*shown)));
    EXPECT_TRUE(hasContent()) << "the window came back empty";
}

// The test moves the time itself, so the delay before the icon goes can be pinned down: still
// there 0.29 after the close, gone at 0.31.
TEST_F(AppKitBridgesTest, TheDockIconFollowsTheSettingsWindowThroughTheWindowServer) {
    TestDispatch dispatch;
    LogCapture log;
    auto presence = std::make_shared<KelvoryAppPresence>(std::make_shared<AppKitPresenceApplication>(app),
                                                         dispatch.mainQueue());
    presence->startObserving();
    // This opening is announced, unlike the later one, for which the log must say "announced:
    // false".
    presence->windowWillOpen(true);
    window->makeKeyAndOrderFront();
    dispatch.fastForwardBy(5);
    EXPECT_EQ(app->activationPolicy(), ActivationPolicy::regular);

    closeByUser();
    dispatch.fastForwardBy(0.29);
    EXPECT_EQ(app->activationPolicy(), ActivationPolicy::regular);
    dispatch.fastForwardBy(0.02);
    EXPECT_EQ(app->activationPolicy(), ActivationPolicy::accessory);
    EXPECT_TRUE(log.contains("Last window closed: Dock icon and menu bar off"));

    // Shown again without an announcement: the window server's word is enough.
    log.clear();
    window->makeKeyAndOrderFront();
    dispatch.runUntilIdle();
    EXPECT_EQ(app->activationPolicy(), ActivationPolicy::regular);
    EXPECT_TRUE(log.contains("A window is open: Dock icon and menu bar on (switched: true, announced: false"));
}

// Another application's windows never keep this one's Dock icon.
TEST_F(AppKitBridgesTest, OnlyThisApplicationsWindowsCount) {
    auto other = machine.connect({.pid = 90, .executablePath = "/x/Other", .name = "Other"});
    auto otherApp = Application::connect(std::move(other), {.bundleIdentifier = "com.example.other", .name = "Other"});
    ASSERT_TRUE(otherApp.has_value());
    ASSERT_TRUE((*otherApp)->openWindow({.title = "Other"}).has_value());
    // With this application's own window gone, anything left in the list would have to be the
    // other application's.
    closeByUser();
    AppKitPresenceApplication bridge(app);
    EXPECT_TRUE(bridge.windows().empty());
}

// The frame autosave: centred at first, where the user left it afterwards (also after a
// restart or a close), never below the minimum size.
TEST_F(AppKitBridgesTest, TheWindowOpensWhereTheUserLeftIt) {
    // Plays the preferences that outlast a launch: it is handed to both the first window and the
    // one made after it is destroyed, and carries the frame between them.
    auto defaults = UserDefaults::inMemory();
    const SettingsWindowSpec spec;
    auto remembered = AppKitSettingsWindow::make(app, spec, defaults.get());
    ASSERT_TRUE(remembered);
    auto& settings = static_cast<AppKitSettingsWindow&>(*remembered);
    auto opened = app->window(settings.number());
    ASSERT_TRUE(opened);
    const auto screen = app->mainScreenVisibleFrame();
    ASSERT_TRUE(screen);
    EXPECT_EQ(opened->frame.width, 780);
    EXPECT_EQ(opened->frame.height, 560);
    EXPECT_NEAR(opened->frame.x + opened->frame.width / 2, screen->x + screen->width / 2, 1) << "centred";
    for (const char* style : {"titled", "closable", "resizable", "fullSizeContentView"})
        EXPECT_NE(std::ranges::find(opened->style, style), opened->style.end()) << style;
    // Without this style performWindowAction leaves the window alone when Minimize is chosen,
    // while closable lets Close work.
    EXPECT_EQ(std::ranges::find(opened->style, "miniaturizable"), opened->style.end());

    // The user drags it smaller than allowed and somewhere else.
    ASSERT_TRUE(user->request({{"op", "window.set"}, {"number", settings.number()},
                               {"frame", {{"x", 40}, {"y", 60}, {"width", 500}, {"height", 600}}}}));
    // The width of 500 is raised to the minimum of 700; the height of 600 and the origin are kept.
    EXPECT_EQ(app->window(settings.number())->frame, (WindowFrame{40, 60, 700, 600}));
    // The corrected width is what gets saved, and it is there before the window is closed or
    // destroyed.
    EXPECT_TRUE(defaults->stringForKey("NSWindow Frame KelvorySettings").value_or("").starts_with("40 60 700 600 "));

    // Closed by the user and shown again: where it was left.
    remembered->makeKeyAndOrderFront();
    ASSERT_TRUE(user->request({{"op", "window.close"}, {"number", settings.number()}}));
    remembered->makeKeyAndOrderFront();
    EXPECT_EQ(app->window(settings.number())->frame, (WindowFrame{40, 60, 700, 600}));

    // The next launch's window too.
    remembered.reset();
    auto next = AppKitSettingsWindow::make(app, spec, defaults.get());
    ASSERT_TRUE(next);
    EXPECT_EQ(app->window(static_cast<AppKitSettingsWindow&>(*next).number())->frame, (WindowFrame{40, 60, 700, 600}));
}

// A resize reaches the page on the main queue with the new size; a move alone does not.
TEST_F(AppKitBridgesTest, AResizeIsReportedOnTheMainQueueWithTheNewSize) {
    TestDispatch dispatch;
    auto defaults = UserDefaults::inMemory();
    auto resizable = AppKitSettingsWindow::make(app, SettingsWindowSpec{}, defaults.get(), dispatch.mainQueue());
    ASSERT_TRUE(resizable);
    int resizes = 0;
    resizable->setResizeHandler([&] { ++resizes; });
    const int number = static_cast<AppKitSettingsWindow&>(*resizable).number();
    // Both requests below start from this frame: the first shifts x by 30 and keeps the size, the
    // second keeps the origin and sets 900 by 640.
    auto frame = app->window(number)->frame;

    ASSERT_TRUE(user->request({{"op", "window.set"}, {"number", number},
                               {"frame", {{"x", frame.x + 30}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}}}));
    dispatch.runUntilIdle();
    EXPECT_EQ(resizes, 0) << "a move is no resize";

    ASSERT_TRUE(user->request({{"op", "window.set"}, {"number", number},
                               {"frame", {{"x", frame.x}, {"y", frame.y}, {"width", 900}, {"height", 640}}}}));
    // Still 0 because the queue has not run; a handler called straight from the event would
    // already have counted.
    EXPECT_EQ(resizes, 0) << "reported on the main queue, not the window server's thread";
    dispatch.runUntilIdle();
    EXPECT_EQ(resizes, 1);
    // The content is as large as the whole frame: nothing is taken off for a title bar.
    EXPECT_EQ(resizable->contentSize(), (ui::Size{900, 640}));
}

TEST_F(AppKitBridgesTest, TheUsersCloseIsReportedOnTheMainQueueEveryTimeAndOnlyForThisWindow) {
    TestDispatch dispatch;
    auto defaults = UserDefaults::inMemory();
    auto settings = AppKitSettingsWindow::make(app, SettingsWindowSpec{}, defaults.get(), dispatch.mainQueue());
    ASSERT_TRUE(settings);
    int closes = 0;
    // The comparison adds 1 for closed and 0 for any other presence, so showing the window does
    // not count.
    settings->setPresenceHandler([&](WindowPresence presence) { closes += presence == WindowPresence::closed; });
    settings->makeKeyAndOrderFront();
    auto closeIt = [&] {
        const int number = static_cast<AppKitSettingsWindow&>(*settings).number();
        ASSERT_TRUE(user->request({{"op", "window.close"}, {"number", number}}).has_value());
    };

    closeByUser();  // another window of the application
    dispatch.runUntilIdle();
    EXPECT_EQ(closes, 0);
    closeIt();
    EXPECT_EQ(closes, 0) << "reported on the main queue, not the window server's thread";
    dispatch.runUntilIdle();
    EXPECT_EQ(closes, 1);
    // Opened again it has a new number, and its close is still heard.
    settings->makeKeyAndOrderFront();
    // A report tied to the first number would miss this close and leave the count at 1.
    closeIt();
    dispatch.runUntilIdle();
    EXPECT_EQ(closes, 2);
}

// The window of this application with the given class, as the window server lists it.
std::optional<WindowInfo> windowOfClass(const Application& app, const std::string& className) {
    for (const auto& window : app.windows())
        if (window.className == className) return window;
    return std::nullopt;
}

// Alpha sits in the top byte: 0xFF000000 gives 255, 0x00FFFFFF gives 0.
std::uint32_t alpha(std::uint32_t pixel) { return pixel >> 24; }

// Compares two pictures of one panel: the content the window server holds for it, and the result
// of capturedWindowPNG, which must add a title bar on top and change nothing below.
TEST_F(AppKitBridgesTest, APanelIsCapturedWithItsTitleBarOverWhatItDrew) {
    ASSERT_TRUE(AboutPanel::show(*access, "1.2.3 (45)"));
    auto panel = windowOfClass(*app, AboutPanel::className);
    ASSERT_TRUE(panel.has_value());
    auto handed = user->request({{"op", "screen.contents"}});
    ASSERT_TRUE(handed.has_value());
    auto picture = ui::decodePNG(*base64Decoded((*handed)["windows"][std::to_string(panel->number)].get<std::string>()));
    ASSERT_TRUE(picture.has_value());

    auto png = capturedWindowPNG(*app, *panel);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto captured = ui::decodePNG(*png);
    ASSERT_TRUE(captured.has_value());
    // Pictures have two pixels per point, and the frame's height leaves the title bar out: a frame
    // 200 points high must give 400 pixels plus titleBar.
    const int titleBar = static_cast<int>(ui::titleBarHeight * 2);
    ASSERT_EQ(captured->width, static_cast<int>(panel->frame.width * 2));
    ASSERT_EQ(captured->height, static_cast<int>(panel->frame.height * 2) + titleBar);
    // Sizes are asserted before the loops, which index both images with the same x and with y
    // shifted by titleBar.
    ASSERT_EQ(picture->width, captured->width);
    ASSERT_EQ(picture->height + titleBar, captured->height);
    // The title bar is opaque, and below it stands exactly what the panel drew.
    for (int x = 0; x < captured->width; x += 7) EXPECT_EQ(alpha(captured->at(x, titleBar / 2)), 255u);
    // Counted and checked once, so a mismatch gives one failure with its extent instead of one for
    // each pixel.
    int differing = 0;
    for (int y = 0; y < picture->height; ++y)
        for (int x = 0; x < picture->width; ++x)
            if (captured->at(x, y + titleBar) != picture->at(x, y)) ++differing;
    EXPECT_EQ(differing, 0);
}

TEST_F(AppKitBridgesTest, AStatusBarWindowIsCapturedAsItsImageOnATransparentGround) {
    StatusBar bar{app};
    auto item = bar.statusItem(StatusBar::squareLength);
    ui::RenderOptions drawn;
    drawn.size = {16, 16};
    drawn.windowTitle.reset();
    auto image = ui::renderPNG(ui::Text(""), drawn);
    ASSERT_TRUE(image.has_value());
    item->button()->setImage(StatusItemImage{.png = *image, .width = 16});

    auto window = windowOfClass(*app, "NSStatusBarWindow");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->statusItem, item->identifier());
    // The corner checks below need a margin around the 16-point image, so the window must be wider
    // than that.
    ASSERT_GT(window->frame.width, 16);
    auto png = capturedWindowPNG(*app, *window);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto captured = ui::decodePNG(*png);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->width, static_cast<int>(window->frame.width * 2));
    // Twice the frame and no more: unlike the panel, this window gets no title bar added.
    EXPECT_EQ(captured->height, static_cast<int>(window->frame.height * 2));
    EXPECT_EQ(alpha(captured->at(0, 0)), 0u) << "no title bar and no background around the image";
    EXPECT_EQ(alpha(captured->at(captured->width - 1, captured->height - 1)), 0u);
    EXPECT_EQ(alpha(captured->at(captured->width / 2, captured->height / 2)), 255u) << "the image stands in the middle";
}

// A hidden item's window is still listed, with isVisible false, so the lookup succeeds and it is
// the capture itself that must be refused.
TEST_F(AppKitBridgesTest, AHiddenStatusBarWindowCannotBeCaptured) {
    StatusBar bar{app};
    auto item = bar.statusItem(StatusBar::squareLength);
    item->setVisible(false);
    auto window = windowOfClass(*app, "NSStatusBarWindow");
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(window->isVisible);
    EXPECT_FALSE(capturedWindowPNG(*app, *window).has_value());
}

}  // namespace
}  // namespace kelvory
