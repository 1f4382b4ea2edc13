#include <gtest/gtest.h>

#include "app/KelvoryAppPresence.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

// The application object and workspace as a test drives them.
struct FakeApplication : PresenceApplication {
    std::vector<std::string> calls;
    bool regular = false;
    bool active = false;
    bool hidden = false;
    std::vector<WindowTraits> open;
    std::optional<std::int32_t> owner = 77;
    mutable int windowReads = 0;
    bool setActivationPolicyRegular() override {
        calls.push_back("regular");
        regular = true;
        return true;
    }
    void setActivationPolicyAccessory() override {
        calls.push_back("accessory");
        regular = false;
    }
    bool isActivationPolicyRegular() const override { return regular; }
    bool isActive() const override { return active; }
    bool isHidden() const override { return hidden; }
    void activate() override {
        calls.push_back("activate");
        active = true;
    }
    void deactivate() override {
        calls.push_back("deactivate");
        active = false;
    }
    std::vector<WindowTraits> windows() const override {
        ++windowReads;
        return open;
    }
    std::int32_t ownPid() const override { return 500; }
    std::optional<std::int32_t> menuBarOwnerPid() const override { return owner; }
    std::optional<std::string> menuBarOwnerName() const override { return std::string("Finder"); }
};

const WindowTraits settingsWindow{true, false, true, false, false, false, "NSWindow"};

class KelvoryAppPresenceTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    LogCapture log;
    std::shared_ptr<FakeApplication> app = std::make_shared<FakeApplication>();
    std::shared_ptr<KelvoryAppPresence> presence = std::make_shared<KelvoryAppPresence>(app, dispatch.mainQueue());
};

TEST_F(KelvoryAppPresenceTest, AnnouncedOpeningTakesTheMenuBarWithABounceThenLeaves) {
    presence->startObserving();
    EXPECT_EQ(KelvoryAppPresence::current(), presence);
    presence->windowWillOpen(true);
    EXPECT_TRUE(log.contains("A window is open: Dock icon and menu bar on (switched: true, announced: true, active: false)"));
    dispatch.runUntilIdle();  // afterSwitch: another app owns the menu bar, so activate
    EXPECT_EQ(app->calls, (std::vector<std::string>{"regular", "activate"}));
    dispatch.fastForwardBy(0.3);  // afterSettle: still Finder's, fewer than 2 windows: bounce
    EXPECT_TRUE(log.contains("Menu bar still Finder's while Kelvory is active; deactivating and activating again"));
    dispatch.fastForwardBy(0.35);  // activated again, then afterBounce gives up
    EXPECT_EQ(app->calls, (std::vector<std::string>{"regular", "activate", "deactivate", "activate"}));
    EXPECT_TRUE(log.contains(
        "Menu bar still belongs to Finder (afterBounce; Kelvory active: true, policy regular: true)"));
    // No window ever showed: the hold ends at 1.0 s, the icon goes 0.3 s after that check.
    dispatch.fastForwardBy(0.64);
    EXPECT_TRUE(app->regular);
    dispatch.fastForwardBy(0.31);
    EXPECT_FALSE(app->regular);
    EXPECT_EQ(app->calls.back(), "accessory");
    EXPECT_TRUE(log.contains("Last window closed: Dock icon and menu bar off"));
}

TEST_F(KelvoryAppPresenceTest, OwningTheMenuBarEndsTheChecks) {
    app->owner = 500;
    presence->windowWillOpen(false);
    dispatch.runUntilIdle();
    EXPECT_TRUE(log.contains("Menu bar is Kelvory's (afterSwitch)"));
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
}

TEST_F(KelvoryAppPresenceTest, InactiveUnannouncedSwitchLeavesTheMenuBar) {
    app->open = {settingsWindow};
    app->owner.reset();
    presence->startObserving();  // the window is noticed, not announced
    dispatch.runUntilIdle();
    dispatch.fastForwardBy(0.3);
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
    EXPECT_TRUE(log.contains("Kelvory isn't active, so the menu bar stays with nobody (afterSettle)"));
}

TEST_F(KelvoryAppPresenceTest, BurstOfNotificationsEvaluatesOnce) {
    presence->scheduleReevaluation();
    presence->scheduleReevaluation();
    presence->scheduleReevaluation();
    dispatch.runUntilIdle();
    EXPECT_EQ(app->windowReads, 1);
}

TEST_F(KelvoryAppPresenceTest, NothingChangesOnceTerminating) {
    app->open = {settingsWindow};
    presence->applicationWillTerminate();
    presence->reevaluate();
    presence->windowWillOpen(true);
    dispatch.fastForwardBy(5);
    EXPECT_TRUE(app->calls.empty());
}

TEST_F(KelvoryAppPresenceTest, PresenceAwareSettingsAnnouncesBeforeShowing) {
    struct Settings : SettingsPresenting {
        std::shared_ptr<FakeApplication> app;
        std::optional<std::string> page;
        void show(std::optional<std::string> p, std::optional<std::string>) override {
            app->calls.push_back("show");
            page = std::move(p);
        }
    };
    auto settings = std::make_shared<Settings>();
    settings->app = app;
    PresenceAwareSettings presenter(settings, presence);
    presenter.show("fans", std::nullopt);
    EXPECT_EQ(app->calls, (std::vector<std::string>{"regular", "show"}));
    EXPECT_EQ(settings->page, "fans");
}

}  // namespace
}  // namespace kelvory
