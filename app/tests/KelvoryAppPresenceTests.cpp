/*
 * Plays the Dock presence against a fake application and a test clock, so its changes to the
 * activation policy and the menu bar can be followed step by step. An opening reaches it as an
 * announcement or as a window it notices; it switches to regular, checks afterwards who owns the
 * menu bar, and goes back to accessory when nothing holds the icon any more. The fake keeps its
 * calls in one ordered list, and the log tells which check reached which conclusion. Delayed steps
 * run only when a test advances the dispatch.
 */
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
    // Another application's pid by default. A test sets 500, the value of ownPid, to make Kelvory
    // the owner, or clears it for no owner at all.
    std::optional<std::int32_t> owner = 77;
    // Counts how often the window list was read, which stands for the number of evaluations;
    // mutable because windows() is const.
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
    // When false, activate is still recorded but leaves the application inactive, as when the
    // system refuses the request.
    bool activationWorks = true;
    void activate() override {
        calls.push_back("activate");
        active = activationWorks;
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

// A window that counts for the Dock icon: noticing it is enough to switch to regular, with no
// announcement.
const WindowTraits settingsWindow{true, false, true, false, false, false, "NSWindow"};

class KelvoryAppPresenceTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    LogCapture log;
    std::shared_ptr<FakeApplication> app = std::make_shared<FakeApplication>();
    // Declared last and so destroyed first, before the dispatch whose queue it was given.
    std::shared_ptr<KelvoryAppPresence> presence = std::make_shared<KelvoryAppPresence>(app, dispatch.mainQueue());
};

TEST_F(KelvoryAppPresenceTest, AnnouncedOpeningTakesTheMenuBarWithABounceThenLeaves) {
    presence->startObserving();
    EXPECT_EQ(KelvoryAppPresence::current(), presence);
    presence->windowWillOpen(true);
    // Already logged although the queue hasn't run: the switch happens inside windowWillOpen, and
    // only the menu bar checks come later.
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
    // 0.3 + 0.35 + 0.64 = 1.29 s after the opening, so the icon is still there although the hold
    // is over. The next step reaches 1.6 s, past the moment it goes.
    EXPECT_TRUE(app->regular);
    dispatch.fastForwardBy(0.31);
    EXPECT_FALSE(app->regular);
    EXPECT_EQ(app->calls.back(), "accessory");
    EXPECT_TRUE(log.contains("Last window closed: Dock icon and menu bar off"));
}

TEST_F(KelvoryAppPresenceTest, OwningTheMenuBarEndsTheChecks) {
    // Kelvory already owns the menu bar, so the first check is also the last and nothing is
    // activated.
    app->owner = 500;
    presence->windowWillOpen(false);
    dispatch.runUntilIdle();
    EXPECT_TRUE(log.contains("Menu bar is Kelvory's (afterSwitch)"));
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
}

TEST_F(KelvoryAppPresenceTest, InactiveUnannouncedSwitchLeavesTheMenuBar) {
    // Set before observing starts, so the first look at the windows already finds it.
    app->open = {settingsWindow};
    // The fake still offers the name Finder, so "nobody" in the log has to come from the missing
    // pid.
    app->owner.reset();
    presence->startObserving();  // the window is noticed, not announced
    dispatch.runUntilIdle();
    dispatch.fastForwardBy(0.3);
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
    EXPECT_TRUE(log.contains("Kelvory isn't active, so the menu bar stays with nobody (afterSettle)"));
}

// The takeover checks after a switch to regular while Finder keeps the menu bar: who asked,
// whether activating works and how many windows count decide between a bounce and giving up.
TEST_F(KelvoryAppPresenceTest, TakeoverBouncesOnlyForTheUserWithFewerThanTwoWindows) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char* what;
        std::optional<bool> userInitiated;  // absent: the window was only noticed
        bool activationWorks;
        int windows;
        Calls calls;
        const char* line;
    };
    // A bounce needs all of these: the user asked, Kelvory became active, and fewer than two
    // windows count. The rows take away one condition at a time. With two windows or a script's
    // request the checks end at afterSettle with Finder still the owner; with activation refused
    // there is nothing to bounce, and a merely noticed window doesn't even activate.
    const Case cases[] = {
        {"user, one window", true, true, 1, {"regular", "activate", "deactivate", "activate"},
         "Menu bar still belongs to Finder (afterBounce; Kelvory active: true, policy regular: true)"},
        {"user, no window yet", true, true, 0, {"regular", "activate", "deactivate", "activate"},
         "Menu bar still belongs to Finder (afterBounce; Kelvory active: true, policy regular: true)"},
        {"user, two windows", true, true, 2, {"regular", "activate"},
         "Menu bar still belongs to Finder (afterSettle; Kelvory active: true, policy regular: true)"},
        {"script", false, true, 1, {"regular", "activate"},
         "Menu bar still belongs to Finder (afterSettle; Kelvory active: true, policy regular: true)"},
        {"activation refused", true, false, 1, {"regular", "activate"},
         "Kelvory isn't active, so the menu bar stays with Finder (afterSettle)"},
        {"noticed while inactive", std::nullopt, true, 1, {"regular"},
         "Kelvory isn't active, so the menu bar stays with Finder (afterSettle)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so calls, log lines and pending steps of one case can't reach
        // the next.
        TestDispatch caseDispatch;
        LogCapture caseLog;
        auto caseApp = std::make_shared<FakeApplication>();
        caseApp->activationWorks = c.activationWorks;
        caseApp->open.assign(c.windows, settingsWindow);
        auto casePresence = std::make_shared<KelvoryAppPresence>(caseApp, caseDispatch.mainQueue());
        if (c.userInitiated) casePresence->windowWillOpen(*c.userInitiated);
        else casePresence->startObserving();
        caseDispatch.runUntilIdle();
        caseDispatch.fastForwardBy(0.9);  // every takeover step, before the hold ends
        EXPECT_EQ(caseApp->calls, c.calls);
        EXPECT_TRUE(caseLog.contains(c.line));
        // Holds for the row without windows too, because 0.9 s is still inside the 1.0 s hold of
        // the announcement.
        EXPECT_TRUE(caseApp->regular);
    }
}

TEST_F(KelvoryAppPresenceTest, StepsScheduledBeforeTheTerminationChangeNothing) {
    presence->windowWillOpen(true);
    // Comes after the switch but before the queue runs, so the steps are already scheduled and
    // must find out for themselves that the application is ending.
    presence->applicationWillTerminate();
    dispatch.fastForwardBy(5);  // the takeover step and the re-check both fire
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
    EXPECT_FALSE(log.contains("Last window closed: Dock icon and menu bar off"));
}

TEST_F(KelvoryAppPresenceTest, TheLaterOfTwoOpeningsHoldsTheIcon) {
    // Owning the menu bar keeps activate and deactivate out of the list, so the calls show the
    // icon alone.
    app->owner = 500;
    presence->windowWillOpen(true);
    dispatch.fastForwardBy(0.5);
    presence->windowWillOpen(true);
    dispatch.fastForwardBy(0.99);  // the first opening's re-check came and went
    EXPECT_TRUE(app->regular);
    // 1.51 s in all. The second opening at 0.5 s holds the icon until 1.5 s; the hold of the first
    // would have ended at 1.0 s.
    dispatch.fastForwardBy(0.02);
    EXPECT_FALSE(app->regular);
    // A single "regular": an opening while the icon is already on extends the hold and doesn't
    // switch again.
    EXPECT_EQ(app->calls, (std::vector<std::string>{"regular", "accessory"}));
}

TEST_F(KelvoryAppPresenceTest, TheUpdatersAnnouncementReachesTheCurrentPresenceOnly) {
    // The static form goes to whichever presence is current. The fixture's presence exists already
    // but becomes current only in startObserving, so this call reaches nothing.
    KelvoryAppPresence::windowWillOpen();  // nobody observes yet
    EXPECT_TRUE(app->calls.empty());
    app->owner = 500;
    presence->startObserving();
    KelvoryAppPresence::windowWillOpen();
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
    EXPECT_TRUE(log.contains("A window is open: Dock icon and menu bar on (switched: true, announced: true, active: false)"));
    presence.reset();
    KelvoryAppPresence::windowWillOpen();  // gone with the presence
    EXPECT_EQ(app->calls, std::vector<std::string>{"regular"});
}

TEST_F(KelvoryAppPresenceTest, BurstOfNotificationsEvaluatesOnce) {
    // None of the three looks at the windows itself; they leave one evaluation waiting on the
    // queue, and the later requests join it.
    presence->scheduleReevaluation();
    presence->scheduleReevaluation();
    presence->scheduleReevaluation();
    dispatch.runUntilIdle();
    EXPECT_EQ(app->windowReads, 1);
}

TEST_F(KelvoryAppPresenceTest, NothingChangesOnceTerminating) {
    // This window would bring the icon on by itself, so the empty call list shows that the
    // termination blocks the direct evaluation as well as the announcement.
    app->open = {settingsWindow};
    presence->applicationWillTerminate();
    presence->reevaluate();
    presence->windowWillOpen(true);
    dispatch.fastForwardBy(5);
    EXPECT_TRUE(app->calls.empty());
}

TEST_F(KelvoryAppPresenceTest, PresenceAwareSettingsAnnouncesBeforeShowing) {
    // Writes "show" into the application's own call list, which is what makes the order of the two
    // comparable.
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
    // The queue never runs here, so the switch must be complete before show is passed on.
    EXPECT_EQ(app->calls, (std::vector<std::string>{"regular", "show"}));
    EXPECT_EQ(settings->page, "fans");
}

}  // namespace
}  // namespace kelvory
