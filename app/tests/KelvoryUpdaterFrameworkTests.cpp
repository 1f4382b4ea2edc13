// The updater over this build's update framework, with the simulated Mac as update server.
#include <gtest/gtest.h>

#ifdef KELVORY_HAS_UPDATES

#include <nlohmann/json.hpp>

#include "app/KelvoryUpdater.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/updates/SimmacUpdater.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Runs the updater inside the test process, over SimmacUpdater and a simulated machine, with no
// real server or installation. The tool connection acts from outside: it publishes updates,
// answers alerts and delivers framework events, while the updater uses the app connection. Queued
// work runs when the test drives the dispatcher, so results can be checked without waiting. An
// update meant for the check at start must be published before makeUpdater, which runs that check.
// What reaches the install hooks is recorded here in order.
struct RecordingHooks : UpdateInstallHooks {
    std::vector<std::string> calls;
    void updateWillInstall() override { calls.push_back("willInstall"); }
    void updaterWillQuit() override { calls.push_back("willQuit"); }
    void updateDidNotProceed() override { calls.push_back("didNotProceed"); }
};

// The app connection and the framework's environment must use the same pid, since the updater's
// framework acts for that application.
constexpr int kAppPid = 500;

class KelvoryUpdaterFrameworkTest : public ::testing::Test {
protected:
    // Comes first because the machine takes its clock from it, and the two connections after that
    // need the machine.
    TestDispatch dispatch;
    simmac::LocalMachine local{dispatch.clock()};
    std::shared_ptr<simmac::MachineAccess> app{local.connect({.pid = kAppPid, .executablePath = "/Kelvory", .name = "Kelvory"})};
    std::unique_ptr<simmac::MachineAccess> tool{local.connect({.pid = 900, .executablePath = "/simmac", .name = "simmac"})};
    // Belongs to the fixture and not to an updater, so a second updater in the same test finds
    // what the first one stored.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    LogCapture log;
    int windows = 0;

    // Returns an updater whose check at start has already run. It borrows the fixture's defaults
    // and refers to the fixture itself, so it must not outlive the test.
    std::unique_ptr<KelvoryUpdater> makeUpdater() {
        UpdaterConfiguration configuration;
        configuration.feedURL = "https://updates.example.com/appcast.xml";
        configuration.enableAutomaticChecks = true;
        // The tests publish versions 200 and 300, which are newer than this 100 and so count as
        // updates.
        configuration.bundleVersion = "100";
        configuration.displayVersion = "1.0.0";
        KelvoryUpdater::Environment env;
        env.arguments = {"Kelvory"};
        env.publicKey = base64Encoded(std::string(32, '\x11'));
        // The configuration is captured by copy, so the factory doesn't depend on a local of
        // makeUpdater whenever it is called.
        env.makeFramework = [this, configuration](KelvoryUpdater& delegate) {
            return std::make_unique<SimmacUpdater>(
                SimmacUpdater::Environment{app, dispatch.mainQueue(), defaults.get(), configuration, kAppPid}, delegate);
        };
        env.hooks = hooks;
        env.windowWillOpen = [this] { ++windows; };
        env.mainQueue = dispatch.mainQueue();
        env.defaults = defaults.get();
        auto updater = std::make_unique<KelvoryUpdater>(std::move(env));
        updater->start();
        dispatch.fastForwardBy(0);  // the check due at start
        return updater;
    }
    // Fails the test when the machine refuses the request, then drains the queue so that its
    // effects are complete on return. The assertion leaves only this function, and the test itself
    // goes on.
    void ask(const json& request) {
        auto reply = tool->request(request);
        ASSERT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        dispatch.runUntilIdle();
    }
    // An error reply turns into an empty array, so a test that expects an alert checks the size
    // before it looks inside.
    json alerts() { return tool->request({{"op", "alerts"}}).value_or(json::array()); }
};

// Nothing is published here, so the check ends with a default state: no version on offer and
// nothing to show.
TEST_F(KelvoryUpdaterFrameworkTest, NoUpdateFinishesQuietlyAndSetsTheLastCheck) {
    auto updater = makeUpdater();
    EXPECT_EQ(updater->availability(), KelvoryUpdater::Availability::ready());
    EXPECT_TRUE(updater->lastCheck().has_value());
    EXPECT_EQ(updater->state(), KelvoryUpdateState{});
    EXPECT_TRUE(updater->canCheckNow());
    EXPECT_FALSE(log.contains("Update check ended")) << "no update found is no failure";
    EXPECT_TRUE(hooks->calls.empty());
}

TEST_F(KelvoryUpdaterFrameworkTest, APublishedUpdateFoundInTheBackgroundShowsTheBadge) {
    ask({{"op", "update.publish"}, {"version", "200"}, {"displayVersion", "2.0"}});
    auto updater = makeUpdater();
    // The second value tells whether the user has attended to the update. It is false after a
    // background check, so the dot shows.
    EXPECT_EQ(updater->state(), (KelvoryUpdateState{"2.0", false}));
    EXPECT_TRUE(updater->state().showsDot());
    EXPECT_TRUE(log.contains("Update 2.0 (200) found; showing the badge"));
    EXPECT_EQ(updater->menuItems().size(), 2u);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(KelvoryUpdaterFrameworkTest, CheckNowShowsTheWindowAndAnsweringEndsTheSession) {
    ask({{"op", "update.publish"}, {"version", "200"}, {"displayVersion", "2.0"}});
    auto updater = makeUpdater();
    updater->showUpdater("Check Now");
    dispatch.runUntilIdle();
    EXPECT_EQ(updater->state(), (KelvoryUpdateState{"2.0", true})) << "attended: the dot goes, the item stays";
    // The open window is a session in progress, and no other check may start until it is answered.
    EXPECT_FALSE(updater->canCheckNow());
    EXPECT_GE(windows, 1);
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["messageText"], "A new version of Kelvory is available!");

    ask({{"op", "alert.answer"}, {"button", "Remind Me Later"}});
    // Putting the update off clears the offer from the state too. It also isn't an installation
    // that failed, so no hook is called.
    EXPECT_EQ(updater->state(), KelvoryUpdateState{});
    EXPECT_TRUE(updater->canCheckNow());
    EXPECT_TRUE(hooks->calls.empty());
}

TEST_F(KelvoryUpdaterFrameworkTest, InstallingInThisBuildIsAnUpdateThatDidNotProceed) {
    ask({{"op", "update.publish"}, {"version", "200"}, {"displayVersion", "2.0"}});
    auto updater = makeUpdater();
    updater->installUpdateFromMenu();
    ask({{"op", "alert.answer"}, {"button", "Install Update"}});
    // Installing takes two answers. This one names no button, unlike the choice of Install Update
    // before it.
    ask({{"op", "alert.answer"}});
    EXPECT_EQ(updater->state(), KelvoryUpdateState{});
    EXPECT_TRUE(log.contains("Update check ended: Kelvory 2.0 can’t be downloaded: this build can’t install updates."));
    // A single attempt reports twice that it didn't proceed, so whatever implements the hooks has
    // to accept a repeated call.
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"didNotProceed", "didNotProceed"}));
}

TEST_F(KelvoryUpdaterFrameworkTest, DeliveredEventsReachTheFanHooks) {
    auto updater = makeUpdater();
    // Pairs an event, without its op, with the exact hook calls it must cause. An empty list means
    // that no hook may be called.
    struct Case {
        json request;
        std::vector<std::string> hooks;
    };
    // A cycleError depends on its code: 7 is reported as an update that didn't proceed, while 1001
    // calls no hook, just like notFound.
    const Case cases[] = {
        {{{"event", "willInstall"}, {"version", "200"}}, {"willInstall"}},
        {{{"event", "willRelaunch"}}, {"willQuit"}},
        {{{"event", "aborted"}}, {"didNotProceed"}},
        {{{"event", "downloadFailed"}, {"version", "200"}}, {"didNotProceed"}},
        {{{"event", "cancelled"}}, {"didNotProceed"}},
        {{{"event", "cycleError"}, {"code", 7}, {"message", "The feed was unreadable."}}, {"didNotProceed"}},
        {{{"event", "cycleError"}, {"code", 1001}}, {}},
        {{{"event", "notFound"}}, {}},
        {{{"event", "willInstall"}, {"owner", 4242}}, {}},  // no such application: refused below
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the comparison sees the calls of this event alone.
        hooks->calls.clear();
        json request = c.request;
        request["op"] = "update.deliver";
        (void)tool->request(request);
        dispatch.runUntilIdle();
        EXPECT_EQ(hooks->calls, c.hooks) << c.request.dump();
    }
    // The log isn't cleared between cases, so these messages from the willRelaunch and code 7
    // events can be checked after the loop.
    EXPECT_TRUE(log.contains("Installing the update; Kelvory quits and Sparkle relaunches the new version"));
    EXPECT_TRUE(log.contains("Update check ended: The feed was unreadable."));

    hooks->calls.clear();
    // Nothing was published in this test. The delivered event alone puts the version on offer,
    // with the same state as a background check.
    ask({{"op", "update.deliver"}, {"event", "found"}, {"version", "300"}, {"displayVersion", "3.0"}});
    EXPECT_EQ(updater->state(), (KelvoryUpdateState{"3.0", false}));
}

TEST_F(KelvoryUpdaterFrameworkTest, TheAutomaticChecksSwitchPersists) {
    {
        auto updater = makeUpdater();
        EXPECT_TRUE(updater->checksAutomatically());
        updater->setChecksAutomatically(false);
        EXPECT_FALSE(updater->checksAutomatically());
    }
    // The first updater is gone by now, so the setting can only come from the shared defaults. The
    // configuration still asks for automatic checks, which shows that the stored choice wins.
    auto again = makeUpdater();
    EXPECT_FALSE(again->checksAutomatically());
    EXPECT_EQ(defaults->objectForKey("SUEnableAutomaticChecks"), DefaultsValue(false));
}

}  // namespace
}  // namespace kelvory

#endif
