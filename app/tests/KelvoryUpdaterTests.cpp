/*
 * Drives the updater with a fake Sparkle framework, so that no real update check runs. A fixture
 * supplies an Environment whose factory makes the fake and whose callbacks bump counters. A test
 * builds the updater from it, usually calls start(), and then plays Sparkle's part by calling the
 * updater's callbacks directly. Results are read from the updater's state and menu items, the
 * counters, the recorded hook calls and the captured log. Work meant for the main queue waits
 * until the test drains it. The key check and the process-wide updater are tested without the
 * fixture.
 */
#include <gtest/gtest.h>

#include "app/KelvoryUpdater.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

// 31, 32 and 33 bytes each encode to 44 characters, with two, one and no padding signs. The length
// of the text therefore can't tell a usable key from its neighbours; the decoded size has to be
// counted.
std::string keyOf(std::size_t bytes) { return base64Encoded(std::string(bytes, '\x5a')); }

// Whitespace around a key is ignored. Absent, placeholder and unexpanded $(...) values count as
// not set up, while a value that is there but doesn't decode to exactly 32 bytes is invalid.
// Comparing the whole optional keeps the two reasons apart; no problem means a usable key.
TEST(UpdateKeyProblem, TheKeyCheck) {
    const std::string notSetUp(KelvoryUpdater::notSetUpReason);
    const std::string invalid(KelvoryUpdater::invalidKeyReason);
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {std::nullopt, notSetUp},
        {"", notSetUp},
        {" \n\t", notSetUp},
        {"KELVORY_SPARKLE_PUBLIC_KEY_PLACEHOLDER", notSetUp},
        {"  KELVORY_SPARKLE_PUBLIC_KEY_PLACEHOLDER\n", notSetUp},
        {"$(SPARKLE_PUBLIC_KEY)", notSetUp},
        {"not base64 at all!", invalid},
        {keyOf(31), invalid},
        {keyOf(33), invalid},
        {keyOf(32).substr(0, 43), invalid},  // padding missing
        {keyOf(32), std::nullopt},
        {"  " + keyOf(32) + "\n", std::nullopt},
        {"iRBt9tKBmWvbhL2ai0d1ZNt5bRVtoxJWk0ZQEBkc3Qo=", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KelvoryUpdater::updateKeyProblem(c.key), c.problem) << c.key.value_or("<absent>");
}

// The update framework as a test drives it.
struct FakeFramework : UpdateFramework {
    std::optional<std::string> startError;
    bool automatic = true;
    bool canCheck = true;
    std::optional<WallTime> lastCheckDate;
    int checks = 0;
    std::function<void()> canCheckHandler;
    std::optional<std::string> startUpdater() override { return startError; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
    std::optional<WallTime> lastUpdateCheckDate() const override { return lastCheckDate; }
    bool canCheckForUpdates() const override { return canCheck; }
    // The handler runs once during registration, so the updater learns the starting value without
    // waiting for a change. Setting canCheck later tells nobody: the test has to call
    // canCheckHandler itself.
    Subscription observeCanCheckForUpdates(std::function<void()> handler) override {
        canCheckHandler = handler;
        handler();
        return Subscription([this] { canCheckHandler = nullptr; });
    }
    void checkForUpdates() override { ++checks; }
};

struct Hooks : UpdateInstallHooks {
    std::vector<std::string> calls;
    void updateWillInstall() override { calls.push_back("willInstall"); }
    void updaterWillQuit() override { calls.push_back("willQuit"); }
    void updateDidNotProceed() override { calls.push_back("didNotProceed"); }
};

class KelvoryUpdaterTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    LogCapture log;
    // Borrowed from the unique_ptr that the factory hands to the updater. It is null until the
    // factory has run, and good only while the updater keeps the framework.
    FakeFramework* framework = nullptr;
    std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
    int windows = 0;
    int activations = 0;
    int made = 0;

    // The defaults describe a copy that can update, so a test changes just the part it is about.
    // The callbacks capture this, so an updater mustn't outlive the fixture; as a local of the
    // test body it is destroyed first.
    KelvoryUpdater::Environment environment(std::vector<std::string> arguments = {"Kelvory"},
                                            std::optional<std::string> key = keyOf(32)) {
        KelvoryUpdater::Environment env;
        env.arguments = std::move(arguments);
        env.publicKey = std::move(key);
        env.makeFramework = [this](KelvoryUpdater&) {
            ++made;
            auto fake = std::make_unique<FakeFramework>();
            framework = fake.get();
            // A set date, so that comparing lastCheck() with it can't succeed by matching two
            // empty values.
            framework->lastCheckDate = WallTime{std::chrono::seconds(1'700'000'000)};
            return fake;
        };
        env.hooks = hooks;
        env.windowWillOpen = [this] { ++windows; };
        env.activate = [this] { ++activations; };
        env.mainQueue = dispatch.mainQueue();
        return env;
    }
};

TEST_F(KelvoryUpdaterTest, StartsOnceWithAUsableKey) {
    KelvoryUpdater updater(environment());
    updater.start();
    // The framework's answer to whether a check is possible reaches the updater over the main
    // queue, so the queue is drained before canCheckNow() is read.
    dispatch.runUntilIdle();
    EXPECT_EQ(updater.availability(), KelvoryUpdater::Availability::ready());
    EXPECT_TRUE(updater.canCheckNow());
    EXPECT_EQ(updater.lastCheck(), framework->lastCheckDate);
    EXPECT_TRUE(log.contains("Updater started (automatic checks: true, development build: false)"));
    updater.start();
    EXPECT_EQ(made, 1);
}

// The key is a good one here, so the --diagnose argument alone keeps the updater off. Unlike a bad
// key, this stop leaves no log line.
TEST_F(KelvoryUpdaterTest, DiagnosticsRunStaysOffSilently) {
    KelvoryUpdater updater(environment({"Kelvory", "--diagnose", "/tmp/r.txt"}));
    updater.start();
    EXPECT_EQ(updater.availability(),
              KelvoryUpdater::Availability::unavailable("Updates are off while Kelvory runs diagnostics."));
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(log.messages().empty());
}

// The start ends before the factory is called, so framework stays null and mustn't be dereferenced
// in this test. Setting automatic checks to false has nothing to write to, and the getter still
// gives true.
TEST_F(KelvoryUpdaterTest, BadKeyKeepsTheFrameworkUnmadeAndEverythingInert) {
    KelvoryUpdater updater(environment({"Kelvory"}, "$(KEY)"));
    updater.start();
    EXPECT_EQ(updater.availability(),
              KelvoryUpdater::Availability::unavailable(std::string(KelvoryUpdater::notSetUpReason)));
    EXPECT_TRUE(log.contains("Updater not started: Updates aren't set up in this build. Release builds check for updates."));
    EXPECT_EQ(made, 0);
    updater.showUpdater("Check Now");
    updater.setChecksAutomatically(false);
    EXPECT_EQ(windows, 0);
    EXPECT_TRUE(updater.checksAutomatically());
    EXPECT_TRUE(updater.menuItems().empty());
}

TEST_F(KelvoryUpdaterTest, FrameworkThatFailsToStart) {
    auto env = environment();
    auto make = env.makeFramework;
    // Wraps the fixture's factory instead of replacing it, so that framework still gets set. The
    // cast holds because that factory makes a FakeFramework.
    env.makeFramework = [make](KelvoryUpdater& updater) {
        auto framework = make(updater);
        static_cast<FakeFramework&>(*framework).startError = "The feed is unreachable.";
        return framework;
    };
    KelvoryUpdater updater(std::move(env));
    updater.start();
    EXPECT_EQ(updater.availability(),
              KelvoryUpdater::Availability::unavailable("Kelvory couldn't start its updater: The feed is unreachable."));
    EXPECT_TRUE(log.contains("Sparkle didn't start: The feed is unreachable."));
    updater.showUpdater("Check Now");
    // This reads the fake after a failed start, so it relies on the updater keeping a framework
    // that didn't start.
    EXPECT_EQ(framework->checks, 0);
}

TEST_F(KelvoryUpdaterTest, ShowUpdaterAnnouncesTheWindowThenChecks) {
    KelvoryUpdater updater(environment());
    updater.start();
    updater.showUpdater("Check Now");
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(framework->checks, 1);
    EXPECT_TRUE(log.contains("Check Now: showing Sparkle's window"));
}

TEST_F(KelvoryUpdaterTest, AutomaticChecksFollowTheFramework) {
    KelvoryUpdater updater(environment());
    updater.start();
    updater.setChecksAutomatically(false);
    EXPECT_FALSE(framework->automatic);
    EXPECT_FALSE(updater.checksAutomatically());
    EXPECT_TRUE(log.contains("Automatic update checks off"));
}

TEST_F(KelvoryUpdaterTest, CanCheckChangesArriveOnTheMainQueue) {
    KelvoryUpdater updater(environment());
    updater.start();
    dispatch.runUntilIdle();
    framework->canCheck = false;
    // Calling the handler just queues the change: canCheckNow() keeps its old answer until the
    // queue is drained.
    framework->canCheckHandler();
    EXPECT_TRUE(updater.canCheckNow());
    dispatch.runUntilIdle();
    EXPECT_FALSE(updater.canCheckNow());
}

// Follows an update found in the background until its session ends. Attention clears the dot but
// keeps the menu entry; the end of the session removes the entry too. The three changes counted
// are the find, the first attention and the end. Using the menu entry starts a check but changes
// no state.
TEST_F(KelvoryUpdaterTest, ScheduledUpdateShowsTheBadgeUntilAttendedThenTheSessionEnds) {
    KelvoryUpdater updater(environment());
    updater.start();
    auto owner = std::make_shared<int>(0);
    int changes = 0;
    updater.addChangeHandler(owner, [&] { ++changes; });
    // In Sparkle's protocol, false means that the app shows the scheduled update itself.
    EXPECT_FALSE(updater.shouldHandleShowingScheduledUpdate({"2.1", "210"}, true));

    updater.willHandleShowingUpdate(false, {"2.1", "210"});
    EXPECT_TRUE(log.contains("Update 2.1 (210) found; showing the badge"));
    EXPECT_EQ(updater.state(), (KelvoryUpdateState{"2.1", false}));
    EXPECT_TRUE(updater.state().showsDot());
    auto items = updater.menuItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Update Available — Install…");
    EXPECT_EQ(items[0].subtitle, "Kelvory 2.1");
    EXPECT_EQ(items[0].symbol, "arrow.down.circle");
    EXPECT_TRUE(items[1].isSeparator);
    items[0].action();
    EXPECT_EQ(framework->checks, 1);
    EXPECT_TRUE(log.contains("Install Update: showing Sparkle's window"));

    updater.didReceiveUserAttention({"2.1", "210"});
    EXPECT_EQ(updater.state(), (KelvoryUpdateState{"2.1", true}));
    EXPECT_FALSE(updater.state().showsDot());
    EXPECT_EQ(updater.menuItems().size(), 2u);
    updater.didReceiveUserAttention({"2.1", "210"});  // unchanged: no handler call
    updater.willFinishUpdateSession();
    EXPECT_EQ(updater.state(), KelvoryUpdateState{});
    EXPECT_TRUE(updater.menuItems().empty());
    EXPECT_EQ(changes, 3);
}

TEST_F(KelvoryUpdaterTest, UserStartedCheckIsAttendedAtOnce) {
    KelvoryUpdater updater(environment());
    updater.start();
    updater.willHandleShowingUpdate(true, {"2.1", "210"});
    EXPECT_TRUE(log.contains("Update 2.1 (210) found; Sparkle shows it"));
    EXPECT_EQ(updater.state(), (KelvoryUpdateState{"2.1", true}));
}

// Handlers are keyed by owner, and the updater doesn't keep the owner alive. Ending the session
// does change the state, so the silence after owner.reset() comes from the missing owner and not
// from a lack of news.
TEST_F(KelvoryUpdaterTest, ChangeHandlersAreReplacedPerOwnerAndDroppedWithIt) {
    KelvoryUpdater updater(environment());
    auto owner = std::make_shared<int>(0);
    std::vector<std::string> heard;
    updater.addChangeHandler(owner, [&] { heard.push_back("first"); });
    updater.addChangeHandler(owner, [&] { heard.push_back("second"); });
    updater.willHandleShowingUpdate(false, {"2.1", "210"});
    EXPECT_EQ(heard, std::vector<std::string>{"second"});
    owner.reset();
    updater.willFinishUpdateSession();
    EXPECT_EQ(heard, std::vector<std::string>{"second"});
}

TEST_F(KelvoryUpdaterTest, FanHooksAroundAnInstall) {
    KelvoryUpdater updater(environment());
    updater.start();
    // A cycle that ends without an error, or with code 1001, is an ordinary end: it calls no hook
    // and logs nothing.
    updater.didFinishUpdateCycle(std::nullopt);
    updater.didFinishUpdateCycle(UpdateFrameworkError{1001, "No update"});
    EXPECT_TRUE(hooks->calls.empty());
    EXPECT_FALSE(log.contains("Update check ended"));

    updater.willInstallUpdate({"2.1", "210"});
    updater.willRelaunchApplication();
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"willInstall", "willQuit"}));
    EXPECT_TRUE(log.contains("Installing the update; Kelvory quits and Sparkle relaunches the new version"));

    hooks->calls.clear();
    // Four ways for an update to stop, each giving one didNotProceed: a failed cycle, an abort, a
    // failed download and a cancelled one.
    updater.didFinishUpdateCycle(UpdateFrameworkError{4, "The download failed."});
    updater.didAbort(UpdateFrameworkError{2, "aborted"});
    updater.failedToDownloadUpdate({"2.1", "210"}, UpdateFrameworkError{3, "x"});
    updater.userDidCancelDownload();
    EXPECT_EQ(hooks->calls, std::vector<std::string>(4, "didNotProceed"));
    EXPECT_TRUE(log.contains("Update check ended: The download failed."));
}

TEST_F(KelvoryUpdaterTest, ModalAlertAnnouncesAWindow) {
    KelvoryUpdater updater(environment());
    updater.willShowModalAlert();
    EXPECT_EQ(windows, 1);
    EXPECT_TRUE(updater.mayPerformUpdateCheck());
    EXPECT_TRUE(updater.supportsGentleScheduledUpdateReminders());
}

// Whoever read the process's updater keeps a live object: it is never swapped for another.
TEST(KelvoryUpdaterSharedDeathTest, TheOneUpdaterIsNeverReplaced) {
    // The threadsafe style runs the test program again for each death statement. The shared
    // updater is thus configured in a child process, and the second statement doesn't inherit what
    // the first one did.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KelvoryUpdater::configureShared({});
            KelvoryUpdater::configureShared({});
        },
        "");
    // Reading shared() already settles which updater the process has, so even the first
    // configureShared() after it must end the process.
    EXPECT_DEATH(
        {
            (void)KelvoryUpdater::shared();
            KelvoryUpdater::configureShared({});
        },
        "");
}

}  // namespace
}  // namespace kelvory
