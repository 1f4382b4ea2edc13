/*
 * Drives the pointer lock, pen poster, event tap, hot keys and frame overlay on a simulated Mac
 * and reads the effect back from the machine: its session state, event log, log messages and
 * screen. Requests through mac.ask configure or query the machine at once, while work put on the
 * main queue waits until the test runs or fast-forwards the dispatch. The overlay's drawing is
 * also rendered straight into bitmaps, where single pixels are checked. Those tests share one
 * geometry, a 32 point margin around the frame on a screen 900 points high.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/TabletEventMarker.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/View.hpp"
#include "platform/testing/SimmacScreenshot.hpp"
#include "tablet/app/TabletEventTap.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/foundation/Base64.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
#include "tablet/pipeline/TabletFrame.hpp"
#include "tablet/app/TabletHotKey.hpp"
#include "tablet/app/TabletPenPoster.hpp"
#include "tablet/app/TabletPointerLock.hpp"
#include "tablet/app/tests/TabletTestMac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using Event = PenOutput::Event;

class TabletSystemPartsTest : public ::testing::Test {
protected:
    TabletTestMac mac;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();

    // Stores the placement before making the lock, so that the lock finds it. Without an argument
    // the defaults are left as they are.
    std::shared_ptr<TabletPointerLock> lock(const char* placement = nullptr) {
        if (placement) defaults->set(placement, "tablet.placement");
        return std::make_shared<TabletPointerLock>(*defaults, mac.events, mac.dispatch.mainQueue());
    }
    // Whether moving the mouse moves the pointer. Drawing mode turns this off for the whole
    // session, so a lock that fails to turn it on again leaves the user without a pointer.
    bool associated() { return mac.ask({{"op", "session.state"}})["associated"].get<bool>(); }
    // Makes later attempts to attach or detach fail with this error; 0 lets them succeed again.
    void associateError(int error) { mac.ask({{"op", "input.configure"}, {"associateError", error}}); }
    // The cgEvent of the posted events among the last ones.
    std::vector<json> posted(int last = 20) {
        std::vector<json> out;
        // The last events are taken first and then filtered by process, so events from other
        // sources use up part of the count.
        for (const auto& line : mac.recentEvents(last))
            if (line["origin"] == TabletTestMac::pid) out.push_back(line["cgEvent"]);
        return out;
    }
};

TEST_F(TabletSystemPartsTest, PlacementStrategies) {
    // Nothing stored and a name in the wrong case both give detachAndPost, the default.
    struct Case {
        const char* stored;
        TabletPointerLock::Strategy strategy;
    } cases[] = {{nullptr, TabletPointerLock::Strategy::detachAndPost},
                 {"warpAndPost", TabletPointerLock::Strategy::warpAndPost},
                 {"WarpAndPost", TabletPointerLock::Strategy::detachAndPost},
                 {"postOnly", TabletPointerLock::Strategy::postOnly}};
    for (const Case& c : cases) {
        defaults = UserDefaults::inMemory();
        EXPECT_EQ(lock(c.stored)->strategy(), c.strategy) << (c.stored ? c.stored : "(none)");
    }
}

TEST_F(TabletSystemPartsTest, EngageDetachesAndReleaseReattaches) {
    LogCapture log;
    auto pointer = lock();
    ASSERT_TRUE(pointer->engage());
    EXPECT_TRUE(pointer->isDetached());
    EXPECT_FALSE(associated());
    EXPECT_TRUE(log.contains("Drawing mode: pointer detached (detachAndPost)"));
    pointer->release();
    EXPECT_TRUE(associated());
    EXPECT_FALSE(pointer->isDetached());
    EXPECT_TRUE(log.contains("Drawing mode: pointer reattached"));

    log.clear();
    pointer->release();
    EXPECT_TRUE(log.messages().empty()) << "nothing to say when it was attached already";

    // A detach that fails must leave the lock in its attached state, or the caller would believe
    // drawing mode had taken hold of the pointer.
    associateError(1004);
    EXPECT_FALSE(pointer->engage());
    EXPECT_FALSE(pointer->isDetached());
    EXPECT_TRUE(log.contains("Drawing mode: detaching the pointer failed (CGError 1004)"));
}

TEST_F(TabletSystemPartsTest, PostOnlyNeverDetachesButStillReattaches) {
    LogCapture log;
    auto pointer = lock("postOnly");
    // Detached by the test and not by the lock. This shows both halves: engage leaves the state
    // alone, and release attaches the pointer whoever detached it.
    mac.ask({{"op", "pointer.associate"}, {"associated", false}});
    EXPECT_TRUE(pointer->engage());
    EXPECT_FALSE(associated()) << "engage called nothing";
    pointer->release();
    EXPECT_TRUE(associated());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(TabletSystemPartsTest, AFailedReattachIsRetriedEverySecondEvenAfterTheLockIsGone) {
    LogCapture log;
    auto pointer = lock();
    ASSERT_TRUE(pointer->engage());
    // Set after engaging, so that the detach succeeds and only the reattach fails.
    associateError(1004);
    pointer->release();
    EXPECT_TRUE(pointer->isDetached());
    EXPECT_TRUE(pointer->isRetrying());
    EXPECT_TRUE(log.contains("Reattaching the pointer failed (CGError 1004); retrying"));

    // The error is still in force, so the retries in these three seconds fail as well. Once it is
    // lifted, one more second is enough for the next retry to succeed.
    mac.dispatch.fastForwardBy(3.0);
    EXPECT_FALSE(associated());
    associateError(0);
    mac.dispatch.fastForwardBy(1.0);
    EXPECT_TRUE(associated());
    EXPECT_FALSE(pointer->isDetached()) << "the status shows it attached again";
    EXPECT_FALSE(pointer->isRetrying());

    ASSERT_TRUE(pointer->engage());
    associateError(1004);
    pointer->release();
    // Destroys the lock while a retry is pending. The retry must not depend on the lock object, or
    // the pointer would stay detached for good.
    pointer.reset();
    associateError(0);
    mac.dispatch.fastForwardBy(1.0);
    EXPECT_TRUE(associated());
    mac.dispatch.runUntilIdle();
}

TEST_F(TabletSystemPartsTest, EngageStopsARetryStillRunning) {
    auto pointer = lock();
    ASSERT_TRUE(pointer->engage());
    associateError(1004);
    pointer->release();
    associateError(0);
    // A second engage while the retry of the first release is still pending. It has to cancel that
    // retry, which would otherwise attach the pointer in the middle of drawing; the five seconds
    // below leave time for several retries.
    ASSERT_TRUE(pointer->engage());
    mac.dispatch.fastForwardBy(5.0);
    EXPECT_FALSE(associated()) << "no late reattach while drawing";
    EXPECT_TRUE(pointer->isDetached());
    pointer->release();
    mac.dispatch.runUntilIdle();
}

TEST_F(TabletSystemPartsTest, PosterFields) {
    TabletPenPoster poster(mac.events, lock());
    // Holds shift so that the flags can be compared: the drag must carry it, the proximity event
    // must not.
    mac.ask({{"op", "input.key"}, {"key", "shift"}, {"phase", "down"}});
    const Event events[] = {Event::proximity(true), Event::move({10, 20}), Event::down({11, 21}, 0.5),
                            Event::drag({12, 22}, 0.37), Event::up({12, 22})};
    ASSERT_TRUE(poster.post(events));
    auto seen = posted();
    ASSERT_EQ(seen.size(), 5u);
    // Field 42 is the event source's user data. The poster puts its marker there on every event,
    // the proximity event included.
    const auto marker = static_cast<std::int64_t>(tabletEventMarker);
    for (const auto& e : seen) EXPECT_EQ(e["fields"]["42"], marker) << e.dump();

    const auto& proximity = seen[0];
    // Type 24 is a tablet proximity event. Field 38 says that the pen enters, 37 is the pointer
    // type and 31 the device, which must be the same identifier as in field 24 of the pen's mouse
    // events, so that an app can match the two.
    EXPECT_EQ(proximity["type"], 24);
    EXPECT_EQ(proximity["fields"]["38"], 1);
    EXPECT_EQ(proximity["fields"]["37"], 1);
    EXPECT_EQ(proximity["fields"]["36"], 1095);
    EXPECT_EQ(proximity["fields"]["31"], static_cast<std::int64_t>(TabletPenPoster::deviceID));
    EXPECT_EQ(proximity["fields"]["33"], 2050);
    EXPECT_EQ(proximity["flags"], 0) << "no modifier flags on the proximity event";

    const auto& drag = seen[3];
    EXPECT_EQ(drag["type"], 6);
    // The pressure is written twice, as the mouse event's pressure (2) and the tablet point's
    // (19), since an app may read either.
    EXPECT_DOUBLE_EQ(drag["fields"]["2"].get<double>(), 0.37);
    EXPECT_DOUBLE_EQ(drag["fields"]["19"].get<double>(), 0.37);
    EXPECT_EQ(drag["fields"]["18"], 1);
    EXPECT_EQ(drag["fields"]["1"], 1);
    // Subtype 1 marks a mouse event that carries tablet point data; without it an app would have
    // no reason to look at the tablet fields.
    EXPECT_EQ(drag["fields"]["7"], 1);
    EXPECT_EQ(drag["fields"]["24"], static_cast<std::int64_t>(TabletPenPoster::deviceID));
    EXPECT_NE(drag["flags"].get<std::uint64_t>() & 0x20000u, 0u) << "the held shift key";

    const auto& up = seen[4];
    EXPECT_EQ(up["type"], 2);
    // Lifting the pen sends pressure 0 and no tablet buttons, whatever the last drag had (0.37
    // here), but keeps the click state of 1 so that down, drag and up belong to one click.
    EXPECT_EQ(up["fields"]["2"].get<double>(), 0.0);
    EXPECT_EQ(up["fields"]["18"], 0);
    EXPECT_EQ(up["fields"]["1"], 1);
    EXPECT_FALSE(seen[1]["fields"].contains("1")) << "a move has no click state";

    // An empty batch has nothing that can fail, so it counts as posted.
    EXPECT_TRUE(poster.post(std::span<const Event>{}));
}

TEST_F(TabletSystemPartsTest, PosterStopsAtAnEventItCannotMakeAndWarpsOnlyWhenAsked) {
    LogCapture log;
    TabletPenPoster warping(mac.events, lock("warpAndPost"));
    // A failing warp is logged and the events are still posted. The log thus counts the warps: one
    // for the move and one for the down.
    mac.ask({{"op", "input.configure"}, {"warpError", 1001}});
    const Event three[] = {Event::proximity(true), Event::move({30, 40}), Event::down({31, 41}, 0.2)};
    ASSERT_TRUE(warping.post(three));
    EXPECT_EQ(log.messages().size(), 2u) << "warped twice, never for the proximity event";
    EXPECT_TRUE(log.contains("Drawing mode: warp failed (CGError 1001)"));

    mac.ask({{"op", "input.configure"}, {"failEventCreation", true}});
    // In contrast to a failed warp, an event that can't be made ends the batch, and the caller is
    // told.
    const Event one[] = {Event::up({31, 41})};
    EXPECT_FALSE(warping.post(one));
    EXPECT_TRUE(log.contains("Drawing mode: couldn't create a pen event"));
}

class TabletEventTapTest : public TabletSystemPartsTest {
protected:
    // The tap is given this process's identifier, by which it can tell the process's own events
    // from those of devices.
    std::shared_ptr<TabletEventTap> tap =
        std::make_shared<TabletEventTap>(mac.events, mac.mainRunLoop, mac.dispatch.mainQueue(), TabletTestMac::pid);
    std::vector<TabletTappedEvent> seen;

    void SetUp() override {
        // Installed before each test of this fixture, so every event a test sends meets the tap
        // first.
        ASSERT_TRUE(tap->install([this](const TabletTappedEvent& e) { seen.push_back(e); }));
    }
    // An event of the trackpad or another device, entering at the HID level.
    std::string send(json cgEvent) {
        mac.ask({{"op", "input.event"}, {"cgEvent", cgEvent}});
        mac.dispatch.runUntilIdle();
        // The newest line of the event log: "dropped" if the tap swallowed the event, "delivered"
        // if it went on.
        return mac.recentEvents(1)[0]["outcome"].get<std::string>();
    }
};

TEST_F(TabletEventTapTest, ClassifiesTheTrackpadsEventsAndDropsThem) {
    using Kind = TabletTappedEvent::Kind;
    // Subtype 3 in field 7 marks a mouse event that comes from touch. For a scroll event (type 22)
    // the sign is field 88, continuous scrolling.
    EXPECT_EQ(send({{"type", 1}, {"fields", {{"7", 3}}}}), "dropped");
    EXPECT_EQ(send({{"type", 2}, {"fields", {{"7", 3}}}}), "dropped");
    EXPECT_EQ(send({{"type", 5}, {"fields", {{"7", 3}}}}), "dropped");
    EXPECT_EQ(send({{"type", 22}, {"fields", {{"88", 1}}}}), "dropped");
    EXPECT_EQ(send({{"type", 34}, {"stage", 2}, {"pressure", 0.25}}), "dropped");
    // In the order sent. The scroll is dropped as well but has no kind of its own, and the
    // pressure event keeps its stage and pressure.
    EXPECT_EQ(seen, (std::vector<TabletTappedEvent>{{Kind::buttonDown}, {Kind::buttonUp}, {Kind::trackpadMotion},
                                                     {Kind::other}, {Kind::pressure, 2, 0.25}}));
    seen.clear();
    EXPECT_EQ(send({{"type", 10}}), "delivered") << "a key never reaches the tap";
    EXPECT_TRUE(seen.empty());
}

TEST_F(TabletEventTapTest, AnotherDeviceIsReportedLaterAndDropped) {
    using Kind = TabletTappedEvent::Kind;
    // The same types as the trackpad's, told apart by one field: subtype 0 is a plain mouse and
    // field 88 at 0 a wheel that moves in steps.
    mac.ask({{"op", "input.event"}, {"cgEvent", {{"type", 1}, {"fields", {{"7", 0}}}}}});
    mac.ask({{"op", "input.event"}, {"cgEvent", {{"type", 22}, {"fields", {{"88", 0}}}}}});
    // The report is put on the main queue, so seen is filled only after this.
    mac.dispatch.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<TabletTappedEvent>{{Kind::otherDevice}, {Kind::otherDevice}}));
}

TEST_F(TabletEventTapTest, OwnEventsPass) {
    TabletPenPoster poster(mac.events, lock());
    const Event down[] = {Event::down({5, 5}, 0.5)};
    ASSERT_TRUE(poster.post(down));
    // Made by the same process but without the marker, so here the tap has to go by the process.
    // The pen event before it carries both signs.
    auto unmarked = mac.events->createMouseEvent(nullptr, 1, {5, 5}, kCGMouseButtonLeft);
    mac.events->post(kCGHIDEventTap, unmarked);
    mac.dispatch.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    for (const auto& line : mac.recentEvents(2)) EXPECT_EQ(line["outcome"], "delivered");
}

TEST_F(TabletEventTapTest, InstallTwiceKeepsTheFirstHandlerAndRemoveLetsEventsThrough) {
    bool second = false;
    // A second install answers true, since a tap is in place, but its handler is ignored. A caller
    // that wants another handler must remove the tap first.
    EXPECT_TRUE(tap->install([&](const TabletTappedEvent&) { second = true; }));
    send({{"type", 1}, {"fields", {{"7", 3}}}});
    EXPECT_FALSE(second);
    EXPECT_EQ(seen.size(), 1u);
    // Once the tap is removed, the same event that was swallowed above goes through.
    tap->remove();
    EXPECT_FALSE(tap->isInstalled());
    EXPECT_EQ(send({{"type", 1}, {"fields", {{"7", 3}}}}), "delivered");
}

TEST_F(TabletSystemPartsTest, ATapIsRefusedWithoutAccessibility) {
    // Taken away before the install, which must then report failure and leave nothing half
    // installed.
    mac.setTrusted(false);
    auto tap = std::make_shared<TabletEventTap>(mac.events, mac.mainRunLoop, mac.dispatch.mainQueue(), TabletTestMac::pid);
    EXPECT_FALSE(tap->install([](const TabletTappedEvent&) {}));
    EXPECT_FALSE(tap->isInstalled());
}

TEST_F(TabletSystemPartsTest, HotKeysPassEachOthersPresses) {
    std::vector<std::string> ran;
    // Both hot keys sit on one event manager, so a press can reach the handler of either. Each
    // compares the identifier, 1 or 2, and has to pass on a press that isn't its own, or the other
    // would never run.
    TabletHotKey shortcut(*mac.carbon, 1, [&] { ran.push_back("shortcut"); });
    TabletHotKey escape(*mac.carbon, 2, [&] { ran.push_back("escape"); });
    ASSERT_TRUE(shortcut.registerKey(17, 6400));
    ASSERT_TRUE(shortcut.registerKey(17, 6400)) << "the same combination again";
    ASSERT_TRUE(escape.registerKey(TabletHotKey::escapeKeyCode, 0));
    auto press = [&](int key, int modifiers) {
        mac.ask({{"op", "hotkey.press"}, {"keyCode", key}, {"modifiers", modifiers}});
        mac.dispatch.runUntilIdle();
    };
    // Key code 53 is Escape, without modifiers. The two presses are made in the opposite order to
    // the registrations, so each must find its own handler.
    press(53, 0);
    press(17, 6400);
    EXPECT_EQ(ran, (std::vector<std::string>{"escape", "shortcut"}));

    // Another process holds the combination: the registration fails, the handler stays.
    auto other = std::make_unique<CarbonEventManager>(
        std::shared_ptr<simmac::MachineAccess>(mac.local.connect({.pid = 4400, .name = "Other"})), mac.dispatch.mainQueue());
    // Key code 2 with 6400 is control, option and command with D, now held by the other process.
    EventHotKeyRef held = nullptr;
    ASSERT_EQ(other->RegisterEventHotKey(2, 6400, {fourCharCode("OTHR"), 1}, other->GetApplicationEventTarget(), 0, &held), 0);
    EXPECT_FALSE(shortcut.registerKey(2, 6400));
    // The attempt to change combinations has also given up the earlier one with T: after a failure
    // no combination is held. The handler stays, so another registration can be tried without
    // setting it up again.
    EXPECT_FALSE(shortcut.isRegistered());
    EXPECT_TRUE(shortcut.hasHandler());
    // Removing the handler gives up the registration too, as the escape key shows below.
    shortcut.removeHandler();
    escape.removeHandler();
    EXPECT_FALSE(escape.isRegistered());
}

TEST(TabletFrameOverlayTest, ThePanelSurroundsTheFrameInAppKitCoordinates) {
    // The panel adds 32 points on each side: 100 - 32 = 68, 400 + 64 = 464 and 250 + 64 = 314.
    // AppKit counts y from the bottom of the screen, so the panel's lower edge is at 900 - (50 +
    // 250) - 32 = 568.
    const Rect2 panel = TabletFrameOverlay::panelFrame(Rect2(100, 50, 400, 250), 900);
    EXPECT_EQ(panel, Rect2(68, 568, 464, 314));
}

TEST_F(TabletSystemPartsTest, TheOverlayShowsMovesAndHidesItsPanel) {
    TabletFrameOverlay overlay(mac.application);
    overlay.show(Rect2(100, 50, 400, 250));
    ASSERT_TRUE(overlay.panel());
    EXPECT_TRUE(overlay.isVisible());
    auto window = mac.application->window(*overlay.panel());
    ASSERT_TRUE(window);
    overlay.setMarker(Vec2(120, 60), true);
    // Showing again moves the panel and keeps the marker, so a frame that is moved while the pen
    // presses doesn't lose the pen.
    overlay.show(Rect2(120, 60, 400, 250));
    EXPECT_EQ(overlay.view().frameRect, Rect2(120, 60, 400, 250));
    EXPECT_TRUE(overlay.view().pressing);
    overlay.hide();
    EXPECT_FALSE(overlay.isVisible());
    // Hiding forgets the pen; otherwise the next show would draw a ring where the pen used to be.
    EXPECT_FALSE(overlay.view().pen);
}

TEST_F(TabletSystemPartsTest, AMovedPenRedrawsOnlyItsOldAndNewRingsAndTheScreenShowsTheWholeView) {
    // Made without a queue, so each change is drawn at once and the counters can be compared right
    // after a call.
    TabletFrameOverlay overlay(mac.application);
    const Rect2 frame(100, 50, 400, 250);
    overlay.show(frame);
    overlay.setMarker(Vec2(300, 175), false);
    const auto before = overlay.surface().stats();
    overlay.setMarker(Vec2(340, 200), true);
    const auto after = overlay.surface().stats();
    EXPECT_EQ(after.surfacesMade, before.surfacesMade) << "the panel keeps its surface";
    EXPECT_EQ(after.commits, before.commits + 1);
    // Two rings of at most 20 points square, at the built-in display's backing scale of 2.
    EXPECT_GT(after.damagedPixels, before.damagedPixels);
    // At most 3200 pixels. Redrawing the whole panel would be 928 x 628 = 582784, so a fall back
    // to full redraws fails here.
    EXPECT_LE(after.damagedPixels - before.damagedPixels, 2u * 40 * 40);

    // The same marker again changes nothing and sends nothing.
    overlay.setMarker(Vec2(340, 200), true);
    EXPECT_EQ(overlay.surface().stats().commits, after.commits);

    // What the window server holds is the whole view drawn afresh, pixel for pixel.
    const Rect2 panel = TabletFrameOverlay::panelFrame(frame, 900);
    // Scale 2 matches the display and the ground is clear, as in the panel; with other options the
    // bitmaps couldn't be equal.
    ui::RenderOptions options{.size = {panel.width(), panel.height()}, .scale = 2, .opaque = false};
    const TabletFrameOverlay::View view{frame, Vec2(340, 200), true};
    auto expected = ui::renderBitmap(ui::CustomCanvas("overlay", [&](ui::Canvas& canvas) {
                                         TabletFrameOverlay::draw(canvas, view, panel, 900);
                                     }).frame(panel.width(), panel.height()),
                                     options);
    ASSERT_TRUE(expected);
    const auto contents = mac.ask({{"op", "screen.contents"}});
    auto png = base64Decoded(contents["windows"].value(std::to_string(*overlay.panel()), ""));
    ASSERT_TRUE(png);
    auto shown = ui::decodePNG(*png);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, expected->width);
    // Since the last commit sent only small parts, a trace of the old ring at (300, 175) or a
    // badly clipped edge would show up as a difference.
    EXPECT_TRUE(shown->pixels == expected->pixels);
}

// The overlay's view for a frame at (100, 50) of 400 x 250, drawn at one pixel per point on a
// clear ground, as the panel placed around it shows it.
ui::Bitmap drawnOverlay(TabletFrameOverlay::View view) {
    const Rect2 panel = TabletFrameOverlay::panelFrame(view.frameRect, 900);
    ui::RenderOptions options;
    options.size = {panel.width(), panel.height()};
    options.scale = 1;
    options.opaque = false;
    auto bitmap = ui::renderBitmap(ui::CustomCanvas("overlay", [&](ui::Canvas& canvas) {
                                       TabletFrameOverlay::draw(canvas, view, panel, 900);
                                   }).frame(panel.width(), panel.height()),
                                   options);
    // A plain EXPECT, because ASSERT can't be used in a function that returns a value. A failed
    // render is reported here and yields an empty bitmap instead of an exception.
    EXPECT_TRUE(bitmap) << bitmap.error();
    return bitmap.value_or(ui::Bitmap{});
}

// Pixels hold alpha, red, green and blue from the highest byte to the lowest.
std::uint32_t alpha(std::uint32_t pixel) { return pixel >> 24; }
std::uint32_t red(std::uint32_t pixel) { return (pixel >> 16) & 0xff; }
std::uint32_t blue(std::uint32_t pixel) { return pixel & 0xff; }

TEST(TabletFrameOverlayTest, DrawsTheOutlineAndTheBadgeOnAClearGround) {
    const ui::Bitmap b = drawnOverlay({Rect2(100, 50, 400, 250), std::nullopt, false});
    // 400 + 2 * 32. In the panel the frame covers columns 32 to 431 and rows 32 to 281, and its
    // middle is (232, 157); the points below are taken from these numbers.
    ASSERT_EQ(b.width, 464);
    // The frame sits 32 points inside the panel; inside and around it nothing is drawn.
    EXPECT_EQ(b.at(232, 157), 0u) << "the frame's inside";
    EXPECT_EQ(b.at(5, 200), 0u) << "the margin beside the frame";
    EXPECT_EQ(b.at(232, 300), 0u) << "the margin below the frame";
    // The outline: accent blue over a faint dark edge, on all four sides.
    for (auto [x, y] : {std::pair{32, 157}, {431, 157}, {232, 32}, {232, 281}}) {
        const auto p = b.at(x, y);
        EXPECT_EQ(alpha(p), 0xffu) << x << "," << y;
        EXPECT_GT(blue(p), 0xc0u) << x << "," << y;
        EXPECT_LT(red(p), 0x30u) << x << "," << y;
    }
    // The badge: a capsule of nearly opaque accent above the frame's top edge, white text in it,
    // and a clear gap between it and the outline.
    int badge = 0, white = 0;
    // Rows 0 to 31 are the margin above the frame, so the outline itself, which starts at row 32,
    // can't be counted as badge.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < b.width; ++x) {
            const auto p = b.at(x, y);
            // Bounds instead of exact colours, since the badge isn't quite opaque and its edges
            // are smoothed. White text is told from accent by its red part.
            if (alpha(p) >= 0xe0 && blue(p) > 0xc0 && red(p) < 0x30) ++badge;
            if (alpha(p) == 0xff && red(p) > 0xe0) ++white;
        }
    }
    EXPECT_GT(badge, 1000);
    EXPECT_GT(white, 20);
    EXPECT_EQ(b.at(232, 27), 0u) << "between the badge and the outline";
    EXPECT_EQ(b.at(232, 28), 0u) << "between the badge and the outline";
    EXPECT_NE(b.at(232, 16), 0u) << "the badge is centred on the frame";
}

TEST(TabletFrameOverlayTest, TheBadgeStaysWholeAtEverySizeTheFrameCanTake) {
    // From a frame pinched to its narrowest to a wide one: the badge is a capsule with clear
    // ground beside both of its ends, centred on the frame.
    for (const double width : {TabletFrame::minimumWidth, 260.0, 320.0, 400.0, 900.0}) {
        // Adds the width to each failure message, which otherwise wouldn't say which frame it was.
        SCOPED_TRACE(width);
        const Rect2 frame(100, 50, width, width * 0.625);
        const Rect2 panel = TabletFrameOverlay::panelFrame(frame, 900);
        EXPECT_NEAR(panel.center().x, frame.center().x, 0.5) << "the panel stays centred on the frame";
        // The margins of 32 above and below fix the height. The width is not tied to the frame
        // here; the checks below take it from the bitmap.
        EXPECT_EQ(panel.height(), frame.height() + 64);
        const ui::Bitmap b = drawnOverlay({frame, std::nullopt, false});
        // Start values the wrong way round, so if no pixel is found left stays above right and the
        // ASSERT below stops the test.
        int left = b.width, right = -1;
        for (int y = 0; y < 32; ++y) {
            // Ink in the first or last column would mean that the panel has cut off an end of the
            // badge.
            EXPECT_EQ(alpha(b.at(0, y)), 0u) << "row " << y << " reaches the panel's left edge";
            EXPECT_EQ(alpha(b.at(b.width - 1, y)), 0u) << "row " << y << " reaches the panel's right edge";
            for (int x = 0; x < b.width; ++x) {
                if (alpha(b.at(x, y)) < 0xe0) continue;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        ASSERT_LT(left, right);
        EXPECT_GT(left, 2);
        EXPECT_LT(right, b.width - 3);
        // The frame's middle in panel columns; for the 400 point frame 300 - 68 = 232.
        const double frameMid = frame.center().x - panel.minX();
        // The + 1 is there because a column has width: columns 100 to 199 cover 100 to 200, whose
        // middle is 150.
        EXPECT_NEAR((left + right + 1) / 2.0, frameMid, 1.5) << "the badge is centred on the frame";
        // The capsule's ends are round: its end columns are shorter than its middle.
        auto inked = [&](int x) {
            int n = 0;
            for (int y = 0; y < 32; ++y) n += alpha(b.at(x, y)) >= 0xe0;
            return n;
        };
        EXPECT_LT(inked(left), inked(static_cast<int>(frameMid)));
        EXPECT_LT(inked(right), inked(static_cast<int>(frameMid)));
    }
}

TEST(TabletFrameOverlayTest, TheRingShrinksWhileThePenPresses) {
    // The pen at (300, 175) is (232, 157) in the panel.
    auto inked = [](const ui::Bitmap& b, int from, int to) {
        std::uint32_t most = 0;
        for (int x = from; x <= to; ++x) most = std::max(most, alpha(b.at(x, 157)));
        return most;
    };
    const ui::Bitmap hovering = drawnOverlay({Rect2(100, 50, 400, 250), Vec2(300, 175), false});
    const ui::Bitmap pressing = drawnOverlay({Rect2(100, 50, 400, 250), Vec2(300, 175), true});
    EXPECT_EQ(alpha(hovering.at(232, 157)), 0u) << "a ring, not a dot";
    // A ring of radius 7 crosses the row at 232 + 7 = 239, one of radius 3 at 235. Each range is a
    // few columns wide to allow for the line's thickness, and the other radius's columns must be
    // empty.
    EXPECT_GT(inked(hovering, 238, 240), 0u) << "radius 7";
    EXPECT_EQ(inked(hovering, 234, 236), 0u);
    EXPECT_GT(inked(pressing, 234, 236), 0u) << "radius 3";
    EXPECT_EQ(inked(pressing, 237, 241), 0u);

    // At the frame's top-left corner the ring is centred on the outline's corner.
    const ui::Bitmap corner = drawnOverlay({Rect2(100, 50, 400, 250), Vec2(100, 50), false});
    const ui::Bitmap none = drawnOverlay({Rect2(100, 50, 400, 250), std::nullopt, false});
    // The corner is (32, 32) in the panel, so the ring's left side is at 32 - 7 = 25. Nothing is
    // drawn there without a pen, so ink there is the ring's, which also shows that it isn't
    // clipped to the frame.
    EXPECT_EQ(alpha(none.at(25, 32)), 0u);
    EXPECT_GT(alpha(corner.at(25, 32)) + alpha(corner.at(26, 32)), 0u);
}

// The screen as simmac draws it, read back as 0xRRGGBB pixels.
class ScreenPixels {
public:
    // Collects the parts of the machine's state that the drawing needs, has them drawn into a PNG
    // file and reads that back. A failure ends up in error and doesn't throw, so a test must check
    // ok() before it looks at pixels.
    explicit ScreenPixels(TabletTestMac& mac) {
        const json state = {{"screens", mac.ask({{"op", "screens"}})},
                            {"statusbar", mac.ask({{"op", "statusbar"}})},
                            {"apps", mac.ask({{"op", "apps"}})},
                            {"windows", mac.ask({{"op", "windows.list"}, {"onScreenOnly", true}})},
                            {"windowDetails", mac.ask({{"op", "windows.detail"}})},
                            {"contents", mac.ask({{"op", "screen.contents"}})},
                            {"openMenu", mac.ask({{"op", "menu.show"}})}};
        // The process identifier keeps test processes that run side by side from using the same
        // file. Within one process the name is used again, which works because the file is removed
        // each time.
        const auto path = std::filesystem::temp_directory_path() /
                          ("tablet-overlay-shot-" + std::to_string(::getpid()) + ".png");
        error = simmac::drawScreenshot(state, path.string());
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // Closed before it is removed, as some systems won't delete an open file.
        file.close();
        std::filesystem::remove(path);
        // A decoding error is kept only if drawing gave none: when drawing fails, the unreadable
        // PNG is just the consequence.
        if (auto decoded = ui::decodePNG(png)) bitmap_ = std::move(*decoded);
        else if (error.empty()) error = decoded.error();
    }
    bool ok() const { return error.empty() && bitmap_.width > 0; }
    // Drops the alpha byte, so red is simply the value shifted right by 16.
    std::uint32_t at(int x, int y) const { return bitmap_.at(x, y) & 0xFFFFFFu; }
    std::string error;

private:
    ui::Bitmap bitmap_;
};

TEST_F(TabletSystemPartsTest, TheScreenShowsTheFrameOverTheDesktopAndOnlyTheFrame) {
    const Rect2 frame(200, 300, 400, 250);
    // The bare desktop, taken before the overlay exists. Later pictures are compared with it, so
    // the test needn't know what the desktop looks like.
    const ScreenPixels before(mac);
    ASSERT_TRUE(before.ok()) << before.error;

    TabletFrameOverlay overlay(mac.application);
    overlay.show(frame);
    // The middle of the frame: 200 + 400 / 2 and 300 + 250 / 2. The hovering ring of radius 7
    // therefore crosses column 407.
    overlay.setMarker(Vec2(400, 425), false);
    const ScreenPixels shown(mac);
    ASSERT_TRUE(shown.ok()) << shown.error;
    // The panel's clear ground lets the desktop through, inside the frame and in its margin.
    for (auto [x, y] : {std::pair{300, 400}, {180, 425}, {400, 570}})
        EXPECT_EQ(shown.at(x, y), before.at(x, y)) << x << "," << y;
    // The outline and the badge in the accent colour, the ring at the pen.
    for (auto [x, y] : {std::pair{200, 425}, {599, 425}, {400, 549}}) {
        const auto p = shown.at(x, y);
        EXPECT_GT(p & 0xff, 0xc0u) << x << "," << y;
        EXPECT_LT(p >> 16, 0x40u) << x << "," << y;
    }
    EXPECT_NE(shown.at(407, 425), before.at(407, 425)) << "the ring";
    // 16 points above the frame's top edge at 300, halfway up the margin, where the badge lies.
    EXPECT_NE(shown.at(400, 284), before.at(400, 284)) << "the badge";

    overlay.hide();
    const ScreenPixels hidden(mac);
    ASSERT_TRUE(hidden.ok()) << hidden.error;
    // A point on the left outline, which was accent blue while the frame was shown.
    EXPECT_EQ(hidden.at(200, 425), before.at(200, 425));
}

TEST_F(TabletSystemPartsTest, MarkersBetweenTwoRefreshesAreDrawnTogether) {
    // With a queue, drawing is put off and limited to one display per interval, however often the
    // marker moves.
    TabletFrameOverlay overlay(mac.application, mac.dispatch.mainQueue());
    overlay.setMarker(Vec2(1, 1), false);
    mac.dispatch.runUntilIdle();
    EXPECT_EQ(overlay.displayCount(), 0) << "no panel, nothing to draw";

    overlay.show(Rect2(100, 50, 400, 250));
    // The show and these five markers come before the queue runs, so they end up in one display.
    for (int i = 0; i < 5; ++i) overlay.setMarker(Vec2(120 + i, 60), i % 2 == 0);
    mac.dispatch.runUntilIdle();
    EXPECT_EQ(overlay.displayCount(), 1);
    // Asked for too soon after the last display, so the drawing waits. It isn't lost: it comes
    // once, when a full interval has passed.
    for (int i = 0; i < 5; ++i) overlay.setMarker(Vec2(130 + i, 60), false);
    mac.dispatch.runUntilIdle();
    EXPECT_EQ(overlay.displayCount(), 1) << "the next refresh is not due yet";
    mac.dispatch.fastForwardBy(TabletFrameOverlay::displayInterval);
    EXPECT_EQ(overlay.displayCount(), 2);
}

}  // namespace
}  // namespace kelvory
