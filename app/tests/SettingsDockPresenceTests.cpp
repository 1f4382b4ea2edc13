// The Dock presence following the window server's notifications: a Settings window closed
// long after it opened, a hidden application, bursts, and the end of the observation.
#include <gtest/gtest.h>

#include "app/KelvoryAppPresence.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

// An application object whose notifications the test sends.
struct NotifyingApplication : PresenceApplication {
    bool regular = false;
    bool hidden = false;
    std::vector<WindowTraits> open;
    mutable int windowReads = 0;
    std::function<void()> notify;
    int cancelled = 0;

    bool setActivationPolicyRegular() override { return regular = true; }
    void setActivationPolicyAccessory() override { regular = false; }
    bool isActivationPolicyRegular() const override { return regular; }
    bool isActive() const override { return false; }
    bool isHidden() const override { return hidden; }
    void activate() override {}
    void deactivate() override {}
    std::vector<WindowTraits> windows() const override {
        ++windowReads;
        return open;
    }
    std::int32_t ownPid() const override { return 500; }
    std::optional<std::int32_t> menuBarOwnerPid() const override { return 500; }
    std::optional<std::string> menuBarOwnerName() const override { return std::string("Kelvory"); }
    Subscription observeNotifications(std::function<void()> handler) override {
        notify = std::move(handler);
        return Subscription([this] { ++cancelled; });
    }
};

const WindowTraits settingsWindow{true, false, true, false, false, false, "NSWindow"};

class SettingsDockPresenceTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    LogCapture log;
    std::shared_ptr<NotifyingApplication> app = std::make_shared<NotifyingApplication>();
    std::shared_ptr<KelvoryAppPresence> presence = std::make_shared<KelvoryAppPresence>(app, dispatch.mainQueue());

    // Settings opened by the user and left open well past the hold.
    void openSettingsLongAgo() {
        presence->startObserving();
        ASSERT_TRUE(app->notify) << "the presence doesn't follow the notifications";
        presence->windowWillOpen(true);
        app->open = {settingsWindow};
        dispatch.fastForwardBy(5);
        ASSERT_TRUE(app->regular);
    }
};

TEST_F(SettingsDockPresenceTest, ClosingSettingsLongAfterItOpenedTakesTheIconAway) {
    openSettingsLongAgo();
    app->open.clear();
    // Without the window server's word nothing looks again.
    dispatch.fastForwardBy(5);
    EXPECT_TRUE(app->regular);

    app->notify();  // the window closed
    dispatch.fastForwardBy(0.29);
    EXPECT_TRUE(app->regular);
    dispatch.fastForwardBy(0.02);
    EXPECT_FALSE(app->regular);
    EXPECT_TRUE(log.contains("Last window closed: Dock icon and menu bar off"));
}

TEST_F(SettingsDockPresenceTest, AWindowShowingUpUnannouncedBringsTheIconOnTheNextTurn) {
    presence->startObserving();
    app->open = {settingsWindow};
    app->notify();  // the window became key
    EXPECT_FALSE(app->regular);
    dispatch.runUntilIdle();
    EXPECT_TRUE(app->regular);
    EXPECT_TRUE(log.contains("A window is open: Dock icon and menu bar on (switched: true, announced: false, active: false)"));
}

TEST_F(SettingsDockPresenceTest, WhileHiddenTheIconStaysAndUnhidingStartsTheCountdown) {
    openSettingsLongAgo();
    app->open.clear();
    app->hidden = true;
    app->notify();  // hidden
    dispatch.fastForwardBy(10);
    EXPECT_TRUE(app->regular);

    app->hidden = false;
    app->notify();  // unhidden
    dispatch.fastForwardBy(0.29);
    EXPECT_TRUE(app->regular);
    dispatch.fastForwardBy(0.02);
    EXPECT_FALSE(app->regular);
}

TEST_F(SettingsDockPresenceTest, ABurstOfNotificationsIsOneLook) {
    openSettingsLongAgo();
    const int before = app->windowReads;
    for (int i = 0; i < 5; ++i) app->notify();
    dispatch.runUntilIdle();
    EXPECT_EQ(app->windowReads, before + 1);
}

TEST_F(SettingsDockPresenceTest, TheObservationEndsWithThePresence) {
    presence->startObserving();
    auto notify = app->notify;
    presence.reset();
    EXPECT_EQ(app->cancelled, 1);
    // A notification already on its way finds no presence and does nothing.
    app->open = {settingsWindow};
    notify();
    dispatch.runUntilIdle();
    EXPECT_FALSE(app->regular);
}

}  // namespace
}  // namespace kelvory
