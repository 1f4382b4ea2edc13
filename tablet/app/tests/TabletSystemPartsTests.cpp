#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/TabletEventMarker.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "tablet/app/TabletEventTap.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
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

    std::shared_ptr<TabletPointerLock> lock(const char* placement = nullptr) {
        if (placement) defaults->set(placement, "tablet.placement");
        return std::make_shared<TabletPointerLock>(*defaults, mac.events, mac.dispatch.mainQueue());
    }
    bool associated() { return mac.ask({{"op", "session.state"}})["associated"].get<bool>(); }
    void associateError(int error) { mac.ask({{"op", "input.configure"}, {"associateError", error}}); }
    // The cgEvent of the posted events among the last ones.
    std::vector<json> posted(int last = 20) {
        std::vector<json> out;
        for (const auto& line : mac.recentEvents(last))
            if (line["origin"] == TabletTestMac::pid) out.push_back(line["cgEvent"]);
        return out;
    }
};

TEST_F(TabletSystemPartsTest, PlacementStrategies) {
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

    associateError(1004);
    EXPECT_FALSE(pointer->engage());
    EXPECT_FALSE(pointer->isDetached());
    EXPECT_TRUE(log.contains("Drawing mode: detaching the pointer failed (CGError 1004)"));
}

TEST_F(TabletSystemPartsTest, PostOnlyNeverDetachesButStillReattaches) {
    LogCapture log;
    auto pointer = lock("postOnly");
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
    associateError(1004);
    pointer->release();
    EXPECT_TRUE(pointer->isDetached());
    EXPECT_TRUE(pointer->isRetrying());
    EXPECT_TRUE(log.contains("Reattaching the pointer failed (CGError 1004); retrying"));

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
    ASSERT_TRUE(pointer->engage());
    mac.dispatch.fastForwardBy(5.0);
    EXPECT_FALSE(associated()) << "no late reattach while drawing";
    EXPECT_TRUE(pointer->isDetached());
    pointer->release();
    mac.dispatch.runUntilIdle();
}

TEST_F(TabletSystemPartsTest, PosterFields) {
    TabletPenPoster poster(mac.events, lock());
    mac.ask({{"op", "input.key"}, {"key", "shift"}, {"phase", "down"}});
    const Event events[] = {Event::proximity(true), Event::move({10, 20}), Event::down({11, 21}, 0.5),
                            Event::drag({12, 22}, 0.37), Event::up({12, 22})};
    ASSERT_TRUE(poster.post(events));
    auto seen = posted();
    ASSERT_EQ(seen.size(), 5u);
    const auto marker = static_cast<std::int64_t>(tabletEventMarker);
    for (const auto& e : seen) EXPECT_EQ(e["fields"]["42"], marker) << e.dump();

    const auto& proximity = seen[0];
    EXPECT_EQ(proximity["type"], 24);
    EXPECT_EQ(proximity["fields"]["38"], 1);
    EXPECT_EQ(proximity["fields"]["37"], 1);
    EXPECT_EQ(proximity["fields"]["36"], 1095);
    EXPECT_EQ(proximity["fields"]["31"], static_cast<std::int64_t>(TabletPenPoster::deviceID));
    EXPECT_EQ(proximity["fields"]["33"], 2050);
    EXPECT_EQ(proximity["flags"], 0) << "no modifier flags on the proximity event";

    const auto& drag = seen[3];
    EXPECT_EQ(drag["type"], 6);
    EXPECT_DOUBLE_EQ(drag["fields"]["2"].get<double>(), 0.37);
    EXPECT_DOUBLE_EQ(drag["fields"]["19"].get<double>(), 0.37);
    EXPECT_EQ(drag["fields"]["18"], 1);
    EXPECT_EQ(drag["fields"]["1"], 1);
    EXPECT_EQ(drag["fields"]["7"], 1);
    EXPECT_EQ(drag["fields"]["24"], static_cast<std::int64_t>(TabletPenPoster::deviceID));
    EXPECT_NE(drag["flags"].get<std::uint64_t>() & 0x20000u, 0u) << "the held shift key";

    const auto& up = seen[4];
    EXPECT_EQ(up["type"], 2);
    EXPECT_EQ(up["fields"]["2"].get<double>(), 0.0);
    EXPECT_EQ(up["fields"]["18"], 0);
    EXPECT_EQ(up["fields"]["1"], 1);
    EXPECT_FALSE(seen[1]["fields"].contains("1")) << "a move has no click state";

    EXPECT_TRUE(poster.post(std::span<const Event>{}));
}

TEST_F(TabletSystemPartsTest, PosterStopsAtAnEventItCannotMakeAndWarpsOnlyWhenAsked) {
    LogCapture log;
    TabletPenPoster warping(mac.events, lock("warpAndPost"));
    mac.ask({{"op", "input.configure"}, {"warpError", 1001}});
    const Event three[] = {Event::proximity(true), Event::move({30, 40}), Event::down({31, 41}, 0.2)};
    ASSERT_TRUE(warping.post(three));
    EXPECT_EQ(log.messages().size(), 2u) << "warped twice, never for the proximity event";
    EXPECT_TRUE(log.contains("Drawing mode: warp failed (CGError 1001)"));

    mac.ask({{"op", "input.configure"}, {"failEventCreation", true}});
    const Event one[] = {Event::up({31, 41})};
    EXPECT_FALSE(warping.post(one));
    EXPECT_TRUE(log.contains("Drawing mode: couldn't create a pen event"));
}

class TabletEventTapTest : public TabletSystemPartsTest {
protected:
    std::shared_ptr<TabletEventTap> tap =
        std::make_shared<TabletEventTap>(mac.events, mac.mainRunLoop, mac.dispatch.mainQueue(), TabletTestMac::pid);
    std::vector<TabletTappedEvent> seen;

    void SetUp() override {
        ASSERT_TRUE(tap->install([this](const TabletTappedEvent& e) { seen.push_back(e); }));
    }
    // An event of the trackpad or another device, entering at the HID level.
    std::string send(json cgEvent) {
        mac.ask({{"op", "input.event"}, {"cgEvent", cgEvent}});
        mac.dispatch.runUntilIdle();
        return mac.recentEvents(1)[0]["outcome"].get<std::string>();
    }
};

TEST_F(TabletEventTapTest, ClassifiesTheTrackpadsEventsAndDropsThem) {
    using Kind = TabletTappedEvent::Kind;
    EXPECT_EQ(send({{"type", 1}, {"fields", {{"7", 3}}}}), "dropped");
    EXPECT_EQ(send({{"type", 2}, {"fields", {{"7", 3}}}}), "dropped");
    EXPECT_EQ(send({{"type", 5}, {"fields", {{"7", 3}}}}), "dropped");
    EXPECT_EQ(send({{"type", 22}, {"fields", {{"88", 1}}}}), "dropped");
    EXPECT_EQ(send({{"type", 34}, {"stage", 2}, {"pressure", 0.25}}), "dropped");
    EXPECT_EQ(seen, (std::vector<TabletTappedEvent>{{Kind::buttonDown}, {Kind::buttonUp}, {Kind::trackpadMotion},
                                                     {Kind::other}, {Kind::pressure, 2, 0.25}}));
    seen.clear();
    EXPECT_EQ(send({{"type", 10}}), "delivered") << "a key never reaches the tap";
    EXPECT_TRUE(seen.empty());
}

TEST_F(TabletEventTapTest, AnotherDeviceIsReportedLaterAndDropped) {
    using Kind = TabletTappedEvent::Kind;
    mac.ask({{"op", "input.event"}, {"cgEvent", {{"type", 1}, {"fields", {{"7", 0}}}}}});
    mac.ask({{"op", "input.event"}, {"cgEvent", {{"type", 22}, {"fields", {{"88", 0}}}}}});
    mac.dispatch.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<TabletTappedEvent>{{Kind::otherDevice}, {Kind::otherDevice}}));
}

TEST_F(TabletEventTapTest, OwnEventsPass) {
    TabletPenPoster poster(mac.events, lock());
    const Event down[] = {Event::down({5, 5}, 0.5)};
    ASSERT_TRUE(poster.post(down));
    auto unmarked = mac.events->createMouseEvent(nullptr, 1, {5, 5}, kCGMouseButtonLeft);
    mac.events->post(kCGHIDEventTap, unmarked);
    mac.dispatch.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    for (const auto& line : mac.recentEvents(2)) EXPECT_EQ(line["outcome"], "delivered");
}

TEST_F(TabletEventTapTest, InstallTwiceKeepsTheFirstHandlerAndRemoveLetsEventsThrough) {
    bool second = false;
    EXPECT_TRUE(tap->install([&](const TabletTappedEvent&) { second = true; }));
    send({{"type", 1}, {"fields", {{"7", 3}}}});
    EXPECT_FALSE(second);
    EXPECT_EQ(seen.size(), 1u);
    tap->remove();
    EXPECT_FALSE(tap->isInstalled());
    EXPECT_EQ(send({{"type", 1}, {"fields", {{"7", 3}}}}), "delivered");
}

TEST_F(TabletSystemPartsTest, ATapIsRefusedWithoutAccessibility) {
    mac.setTrusted(false);
    auto tap = std::make_shared<TabletEventTap>(mac.events, mac.mainRunLoop, mac.dispatch.mainQueue(), TabletTestMac::pid);
    EXPECT_FALSE(tap->install([](const TabletTappedEvent&) {}));
    EXPECT_FALSE(tap->isInstalled());
}

TEST_F(TabletSystemPartsTest, HotKeysPassEachOthersPresses) {
    std::vector<std::string> ran;
    TabletHotKey shortcut(*mac.carbon, 1, [&] { ran.push_back("shortcut"); });
    TabletHotKey escape(*mac.carbon, 2, [&] { ran.push_back("escape"); });
    ASSERT_TRUE(shortcut.registerKey(17, 6400));
    ASSERT_TRUE(shortcut.registerKey(17, 6400)) << "the same combination again";
    ASSERT_TRUE(escape.registerKey(TabletHotKey::escapeKeyCode, 0));
    auto press = [&](int key, int modifiers) {
        mac.ask({{"op", "hotkey.press"}, {"keyCode", key}, {"modifiers", modifiers}});
        mac.dispatch.runUntilIdle();
    };
    press(53, 0);
    press(17, 6400);
    EXPECT_EQ(ran, (std::vector<std::string>{"escape", "shortcut"}));

    // Another process holds the combination: the registration fails, the handler stays.
    auto other = std::make_unique<CarbonEventManager>(
        std::shared_ptr<simmac::MachineAccess>(mac.local.connect({.pid = 4400, .name = "Other"})), mac.dispatch.mainQueue());
    EventHotKeyRef held = nullptr;
    ASSERT_EQ(other->RegisterEventHotKey(2, 6400, {fourCharCode("OTHR"), 1}, other->GetApplicationEventTarget(), 0, &held), 0);
    EXPECT_FALSE(shortcut.registerKey(2, 6400));
    EXPECT_FALSE(shortcut.isRegistered());
    EXPECT_TRUE(shortcut.hasHandler());
    shortcut.removeHandler();
    escape.removeHandler();
    EXPECT_FALSE(escape.isRegistered());
}

TEST(TabletFrameOverlayTest, ThePanelSurroundsTheFrameInAppKitCoordinates) {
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
    overlay.show(Rect2(120, 60, 400, 250));
    EXPECT_EQ(overlay.view().frameRect, Rect2(120, 60, 400, 250));
    EXPECT_TRUE(overlay.view().pressing);
    overlay.hide();
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_FALSE(overlay.view().pen);
}

}  // namespace
}  // namespace kelvory
