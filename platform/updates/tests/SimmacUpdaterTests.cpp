/*
 * Drives SimmacUpdater against a simulated machine and a test clock, and checks what it tells its
 * delegate. One connection plays the application and is handed to the updater; a second plays an
 * outside tool that publishes updates, delivers events and answers alerts. Scheduled checks run
 * when a test moves the clock, and delivered events when it lets the queue run, while a user check
 * acts within the call. The delegate writes its calls down as text in order, so a test can compare
 * a whole sequence.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/updates/SimmacUpdater.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The framework's callbacks as the application would hear them, one line each.
struct RecordingDelegate : UpdaterDelegate {
    std::vector<std::string> calls;
    // Keeps the error itself, since the line in calls holds only its code. An empty entry is a
    // cycle that ended without an error.
    std::vector<std::optional<UpdateFrameworkError>> cycles;
    bool mayCheck = true;
    // False leaves a scheduled update to the application: background finds are then expected as
    // "badge" lines, and updates first found by a user check as "shows".
    bool showScheduled = false;

    static std::string text(const AppcastItem& item) { return item.displayVersionString + "/" + item.versionString; }
    static std::string text(const UpdateFrameworkError& error) { return std::to_string(error.code) + " " + error.localizedDescription; }

    bool mayPerformUpdateCheck() override { return mayCheck; }
    void didFinishUpdateCycle(const std::optional<UpdateFrameworkError>& error) override {
        cycles.push_back(error);
        calls.push_back("cycle " + (error ? std::to_string(error->code) : std::string("ok")));
    }
    void didAbort(const UpdateFrameworkError& error) override { calls.push_back("abort " + text(error)); }
    void failedToDownloadUpdate(const AppcastItem& item, const UpdateFrameworkError& error) override {
        calls.push_back("downloadFailed " + text(item) + " " + text(error));
    }
    void userDidCancelDownload() override { calls.push_back("cancelled"); }
    void willInstallUpdate(const AppcastItem& item) override { calls.push_back("willInstall " + text(item)); }
    void willRelaunchApplication() override { calls.push_back("willRelaunch"); }
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldHandleShowingScheduledUpdate(const AppcastItem&, bool) const override { return showScheduled; }
    void willHandleShowingUpdate(bool handle, const AppcastItem& item) override {
        calls.push_back(std::string(handle ? "shows " : "badge ") + text(item));
    }
    void didReceiveUserAttention(const AppcastItem& item) override { calls.push_back("attention " + text(item)); }
    void willFinishUpdateSession() override { calls.push_back("sessionEnds"); }
    void willShowModalAlert() override { calls.push_back("modal"); }
};

// The process shared by the app connection and the updater. Alerts carry it as their owner, and a
// delivered event may name it as its target.
constexpr int kAppPid = 500;

class SimmacUpdaterTest : public ::testing::Test {
protected:
    // The order of these members matters: the machine is built on this clock and the connections
    // on the machine. The updater gets the defaults as a raw pointer and the delegate by
    // reference, so both must outlive it; the tests keep their updaters as locals, which go before
    // the fixture does.
    TestDispatch dispatch;
    simmac::LocalMachine local{dispatch.clock()};
    std::shared_ptr<simmac::MachineAccess> app{local.connect({.pid = kAppPid, .executablePath = "/Kelvory", .name = "Kelvory"})};
    std::shared_ptr<simmac::MachineAccess> tool{local.connect({.pid = 900, .executablePath = "/simmac", .name = "simmac"})};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    RecordingDelegate delegate;

    void SetUp() override {
        // Gives the machine the application's bundle identifier and name before a test makes an
        // updater.
        ASSERT_TRUE(app->request({{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"}}));
    }

    UpdaterConfiguration configuration() {
        UpdaterConfiguration c;
        c.feedURL = "https://updates.example.com/appcast.xml";
        c.enableAutomaticChecks = true;
        // One day in seconds. Tests move the clock by this amount to reach the next scheduled
        // check.
        c.scheduledCheckInterval = 86400;
        // Published versions are measured against this one: 90 and 100 are no update, 200 and 250
        // are. The display version is what the alerts show to the user.
        c.bundleVersion = "100";
        c.displayVersion = "1.0.0";
        return c;
    }
    std::unique_ptr<SimmacUpdater> make(std::optional<UpdaterConfiguration> c = std::nullopt) {
        return std::make_unique<SimmacUpdater>(
            SimmacUpdater::Environment{app, dispatch.mainQueue(), defaults.get(), c.value_or(configuration()), kAppPid},
            delegate);
    }
    // Starts and lets the check that is due at start run.
    std::unique_ptr<SimmacUpdater> started() {
        auto updater = make();
        EXPECT_EQ(updater->startUpdater(), std::nullopt);
        // Moves no time but runs what is already due. With no earlier check stored, the first
        // cycle has ended on return, so tests that look at later calls clear the record first.
        dispatch.fastForwardBy(0);
        return updater;
    }
    // Sends as the tool and then runs the queue, because the application hears of an event only
    // when its queue runs. alerts() and publish() come through here and so run the queue too. A
    // refused request fails the test; a test that expects a refusal, or wants the event left
    // waiting, calls the tool directly.
    json ask(const json& request) {
        auto reply = tool->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        dispatch.runUntilIdle();
        return reply.value_or(json());
    }
    json alerts() { return ask({{"op", "alerts"}}); }
    void publish(const std::string& version, const std::string& display) {
        ask({{"op", "update.publish"}, {"version", version}, {"displayVersion", display}});
    }
};

TEST_F(SimmacUpdaterTest, AMissingFeedAddressIsAConfigurationError) {
    // An absent address and one of white space alone are refused alike, and the updater then
    // allows no user check either.
    for (std::optional<std::string> feed : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
        auto c = configuration();
        c.feedURL = feed;
        auto updater = make(c);
        auto error = updater->startUpdater();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("SUFeedURL"), std::string::npos) << *error;
        EXPECT_FALSE(updater->canCheckForUpdates());
    }
    auto updater = make();
    EXPECT_EQ(updater->startUpdater(), std::nullopt);
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_TRUE(updater->startUpdater().has_value()) << "a second start is refused";
}

// Finding nothing is reported as an error with a code of its own, yet the check counts as done:
// its date is stored and the next one comes a full interval later.
TEST_F(SimmacUpdaterTest, NoUpdateFinishesTheCycleWithNoUpdateFoundAndRecordsTheCheck) {
    auto updater = started();
    ASSERT_EQ(delegate.cycles.size(), 1u) << "a check is due at start when none ran before";
    ASSERT_TRUE(delegate.cycles[0].has_value());
    EXPECT_EQ(delegate.cycles[0]->code, UpdateFrameworkError::noUpdateFound);
    ASSERT_TRUE(updater->lastUpdateCheckDate().has_value());
    EXPECT_LT(std::chrono::abs(*updater->lastUpdateCheckDate() - dispatch.clock().now()), std::chrono::milliseconds(1));
    ASSERT_TRUE(defaults->dateForKey("SULastCheckTime").has_value());
    EXPECT_TRUE(alerts().empty()) << "a scheduled check shows nothing";

    // The next one an interval later, not before.
    dispatch.fastForwardBy(86400 - 1);
    EXPECT_EQ(delegate.cycles.size(), 1u);
    dispatch.fastForwardBy(1);
    EXPECT_EQ(delegate.cycles.size(), 2u);
}

TEST_F(SimmacUpdaterTest, ACheckIsDueWhenTheLastOneIsOlderThanTheInterval) {
    struct Case {
        double lastCheckAgo;  // seconds before now; negative: in the future
        double dueIn;
    };
    // The wait is the interval less the age of the last check, and at least 0: 86400 - 100 =
    // 86300, while an age of 200000 gives 0. A last check in the future waits one plain interval,
    // 86400, and not 86400 + 5000.
    const Case cases[] = {{100, 86300}, {86400, 0}, {200000, 0}, {-5000, 86400}};
    for (const auto& c : cases) {
        delegate.cycles.clear();
        // Taken from the clock afresh in each round, since the rounds before have moved it.
        const auto last = dispatch.clock().now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       std::chrono::duration<double>(c.lastCheckAgo));
        defaults->set(DefaultsValue::Date::fromWallTime(last), "SULastCheckTime");
        // Lives for one round only: an updater left over from an earlier round would add its own
        // cycles to the shared delegate.
        auto updater = make();
        ASSERT_EQ(updater->startUpdater(), std::nullopt);
        // A check due at once has no earlier moment to look at, so only the single second below
        // applies to it.
        if (c.dueIn > 0) {
            dispatch.fastForwardBy(c.dueIn - 1);
            EXPECT_TRUE(delegate.cycles.empty()) << c.lastCheckAgo;
        }
        dispatch.fastForwardBy(1);
        EXPECT_EQ(delegate.cycles.size(), 1u) << c.lastCheckAgo;
    }
}

TEST_F(SimmacUpdaterTest, TheAutomaticChecksSwitchIsStoredAndStopsTheSchedule) {
    auto c = configuration();
    c.enableAutomaticChecks = std::nullopt;
    EXPECT_FALSE(make(c)->automaticallyChecksForUpdates()) << "off unless Info.plist turns it on";
    EXPECT_TRUE(make()->automaticallyChecksForUpdates());

    auto updater = started();
    updater->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    // The stored choice outranks the configuration: the updater made further down still has
    // enableAutomaticChecks set to true, and yet it reads as off.
    EXPECT_EQ(defaults->objectForKey("SUEnableAutomaticChecks"), DefaultsValue(false));
    const auto before = delegate.cycles.size();
    dispatch.fastForwardBy(10 * 86400);
    EXPECT_EQ(delegate.cycles.size(), before) << "no scheduled checks while off";
    EXPECT_FALSE(make()->automaticallyChecksForUpdates()) << "the user's choice outlives the updater";

    updater->setAutomaticallyChecksForUpdates(true);
    // The last check is ten days old by now, far past the one-day interval, so the check is due
    // without moving the clock.
    dispatch.fastForwardBy(0);
    EXPECT_EQ(delegate.cycles.size(), before + 1) << "back on: the overdue check runs";
}

TEST_F(SimmacUpdaterTest, ABackgroundCheckAnnouncesTheNewestNewerUpdateWithoutShowingIt) {
    // Published out of order on purpose: 250 comes before 200, so taking the last entry would pick
    // the wrong one. 90 is older than the installed 100 and 100 is the same, so neither is an
    // update.
    publish("90", "0.9");
    publish("100", "1.0.0");
    publish("250", "2.5");
    publish("200", "2.0");
    auto updater = started();
    // The cycle ends without an error although the update still waits for the user. No alert is up
    // meanwhile, so a user check remains possible.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"badge 2.5/250", "cycle ok"}));
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(updater->canCheckForUpdates());

    // Found again by the next check: announced once.
    dispatch.fastForwardBy(86400);
    EXPECT_EQ(delegate.calls.back(), "cycle ok");
    EXPECT_EQ(std::count(delegate.calls.begin(), delegate.calls.end(), "badge 2.5/250"), 1);

    // Withdrawn before the user looked: the waiting session ends.
    ask({{"op", "update.withdraw"}});
    dispatch.fastForwardBy(86400);
    // This check finds nothing any more, so the waiting session is closed first and the cycle then
    // ends with noUpdateFound, 1001.
    EXPECT_EQ(delegate.calls[delegate.calls.size() - 2], "sessionEnds");
    EXPECT_EQ(delegate.calls.back(), "cycle 1001");
}

TEST_F(SimmacUpdaterTest, AUserCheckShowsTheUpdateAndAnsweringEndsTheSession) {
    publish("200", "2.0");
    auto updater = started();
    std::vector<bool> seen;
    auto observation = updater->observeCanCheckForUpdates([&] { seen.push_back(updater->canCheckForUpdates()); });
    delegate.calls.clear();

    updater->checkForUpdates();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"attention 2.0/200", "modal"}))
        << "the update the background check announced is now in front of the user";
    EXPECT_FALSE(updater->canCheckForUpdates());
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["owner"], kAppPid);
    EXPECT_EQ(shown[0]["messageText"], "A new version of Kelvory is available!");
    EXPECT_EQ(shown[0]["informativeText"], "Kelvory 2.0 is now available—you have 1.0.0.");
    EXPECT_EQ(shown[0]["buttons"], json::array({"Install Update", "Remind Me Later"}));
    updater->checkForUpdates();
    EXPECT_EQ(alerts().size(), 1u) << "no second check while the session runs";

    ask({{"op", "alert.answer"}, {"button", "Remind Me Later"}});
    // Putting the update off is no error. The session ends before the cycle is reported, and
    // neither happens until the alert is answered.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"attention 2.0/200", "modal", "sessionEnds", "cycle ok"}));
    EXPECT_TRUE(updater->canCheckForUpdates());
    // The first true comes from registering the handler, the false from the window opening and the
    // last true from its closing. The check refused in between changes nothing and adds no entry.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));

    // A fresh user check of an update nobody announced: the framework shows it itself.
    delegate.calls.clear();
    updater->checkForUpdates();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shows 2.0/200", "modal"}));
}

TEST_F(SimmacUpdaterTest, InstallingSaysThisBuildCantAndEndsWithThatError) {
    publish("200", "2.0");
    auto updater = started();
    updater->checkForUpdates();
    delegate.calls.clear();
    // This answer closes one alert and opens another that tells of the failure. The session
    // therefore goes on: no "sessionEnds" is heard yet, and user checks stay refused until the
    // second alert is answered too.
    ask({{"op", "alert.answer"}, {"button", "Install Update"}});
    ASSERT_EQ(delegate.calls.size(), 2u);
    EXPECT_EQ(delegate.calls[0], "downloadFailed 2.0/200 4001 Kelvory 2.0 can’t be downloaded: this build can’t install updates.");
    EXPECT_EQ(delegate.calls[1], "modal");
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["informativeText"], "Kelvory 2.0 can’t be downloaded: this build can’t install updates.");
    EXPECT_FALSE(updater->canCheckForUpdates());

    // No button is named here; the answer still closes the failure alert, and the cycle ends with
    // the same 4001 the delegate was given for the download.
    ask({{"op", "alert.answer"}});
    EXPECT_EQ(delegate.calls.back(), "cycle 4001");
    EXPECT_EQ(delegate.calls[delegate.calls.size() - 2], "sessionEnds");
    EXPECT_TRUE(updater->canCheckForUpdates());
}

TEST_F(SimmacUpdaterTest, AUserCheckWithoutAnUpdateSaysUpToDate) {
    auto updater = started();
    delegate.calls.clear();
    // A scheduled check that finds nothing stays silent, but a user who asked gets an alert. The
    // cycle then waits for the answer and ends with the same 1001 as the silent check.
    updater->checkForUpdates();
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["messageText"], "You’re up to date!");
    EXPECT_EQ(shown[0]["informativeText"], "Kelvory 1.0.0 is currently the newest version available.");
    EXPECT_EQ(shown[0]["buttons"], json::array({"OK"}));
    ask({{"op", "alert.answer"}, {"button", "OK"}});
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"modal", "sessionEnds", "cycle 1001"}));
}

TEST_F(SimmacUpdaterTest, AnAnswerToAnotherAlertIsNotOurs) {
    publish("200", "2.0");
    auto updater = started();
    updater->checkForUpdates();
    // Shown over the application's own connection, so both alerts belong to one process and only
    // the identifier in the reply tells them apart.
    auto other = app->request({{"op", "alert.show"}, {"messageText", "Reset Kelvory?"}});
    ASSERT_TRUE(other.has_value());
    ask({{"op", "alert.answer"}, {"alert", (*other)["alert"]}});
    EXPECT_FALSE(updater->canCheckForUpdates()) << "the update window is still open";
}

TEST_F(SimmacUpdaterTest, DeliveredEventsBecomeTheFrameworksCallbacks) {
    auto updater = started();
    struct Case {
        json request;
        std::string call;  // empty: ignored
    };
    // Fields left out are filled in: without a displayVersion the version serves as both, giving
    // "300/300", and without a code the error is 4000 with a text that fits the event. An event
    // without an owner still reaches the application.
    const Case cases[] = {
        {{{"event", "found"}, {"version", "300"}, {"displayVersion", "3.0"}}, "badge 3.0/300"},
        {{{"event", "willInstall"}, {"version", "300"}, {"displayVersion", "3.0"}}, "willInstall 3.0/300"},
        {{{"event", "willRelaunch"}}, "willRelaunch"},
        {{{"event", "aborted"}, {"code", 7}, {"message", "Signature mismatch"}}, "abort 7 Signature mismatch"},
        {{{"event", "aborted"}}, "abort 4000 The update was aborted."},
        {{{"event", "downloadFailed"}, {"version", "300"}}, "downloadFailed 300/300 4000 The update couldn’t be downloaded."},
        {{{"event", "cancelled"}}, "cancelled"},
        {{{"event", "cycleError"}, {"code", 2}, {"message", "No network"}}, "cycle 2"},
        {{{"event", "notFound"}}, "cycle 1001"},
        {{{"event", "cancelled"}, {"owner", kAppPid}}, "cancelled"},
        {{{"event", "found"}}, ""},  // without a version there is nothing to show
    };
    for (const auto& c : cases) {
        delegate.calls.clear();
        json request = c.request;
        request["op"] = "update.deliver";
        ask(request);
        EXPECT_EQ(delegate.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << c.request.dump();
    }
    // The rows after notFound end no cycle, so the last one recorded is still the one from that
    // row.
    ASSERT_TRUE(delegate.cycles.back().has_value());
    EXPECT_EQ(delegate.cycles.back()->localizedDescription, "No update was found.");
}

TEST_F(SimmacUpdaterTest, EventsAddressedToAnotherApplicationAreNotTaken) {
    // ask() fails on a refused request, so the other application must be known to the machine. The
    // deliveries below are then accepted, and the test shows that our updater leaves them alone.
    auto other = local.connect({.pid = 700, .executablePath = "/Other", .name = "Other"});
    ASSERT_TRUE(other->request({{"op", "hello"}, {"bundleIdentifier", "com.example.other"}, {"name", "Other"}}).has_value());
    auto updater = started();
    delegate.calls.clear();
    ask({{"op", "update.deliver"}, {"event", "cancelled"}, {"owner", 700}});
    ask({{"op", "update.deliver"}, {"event", "cancelled"}, {"bundleIdentifier", "com.example.other"}});
    EXPECT_TRUE(delegate.calls.empty());
    // Goes to the tool directly because the refusal is what is expected here.
    EXPECT_FALSE(tool->request({{"op", "update.deliver"}, {"event", "cancelled"}, {"owner", 4242}}).has_value())
        << "no such application";
}

TEST_F(SimmacUpdaterTest, NothingArrivesAfterTheUpdaterIsGone) {
    auto updater = started();
    delegate.calls.clear();
    // Sent past ask(), which would run the queue and hand the event over. It has to be waiting
    // still when the updater goes.
    ASSERT_TRUE(tool->request({{"op", "update.deliver"}, {"event", "cancelled"}}).has_value());
    updater.reset();
    // Runs the waiting event's queue and covers ten scheduled checks as well. The delegate
    // outlives the updater, so a late call from either would be recorded.
    dispatch.fastForwardBy(10 * 86400);
    EXPECT_TRUE(delegate.calls.empty());
}

// A simulated Mac that has gone away: every request fails.
struct GoneMachine : simmac::MachineAccess {
    std::expected<json, simmac::SimmacError> request(const json&, TimeInterval) override {
        return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::closed, "simmac went away"});
    }
    // An empty subscription brings no events, so whatever the delegate hears comes from the
    // updater's own checks.
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }
};

TEST(SimmacUpdaterGoneTest, AnUnreachableServerIsAFailedCycleNeverNoUpdate) {
    TestDispatch dispatch;
    auto defaults = UserDefaults::inMemory();
    RecordingDelegate delegate;
    // No interval is set, so the default of one day applies, and the 86400 step below relies on
    // it.
    UpdaterConfiguration c;
    c.feedURL = "https://updates.example.com/appcast.xml";
    c.enableAutomaticChecks = true;
    c.bundleVersion = "100";
    SimmacUpdater updater({std::make_shared<GoneMachine>(), dispatch.mainQueue(), defaults.get(), c, kAppPid}, delegate);
    ASSERT_EQ(updater.startUpdater(), std::nullopt);
    dispatch.fastForwardBy(0);
    ASSERT_EQ(delegate.cycles.size(), 1u);
    ASSERT_TRUE(delegate.cycles[0].has_value());
    EXPECT_EQ(delegate.cycles[0]->code, SimmacUpdater::feedError);
    EXPECT_EQ(delegate.cycles[0]->localizedDescription, "Kelvory couldn’t read the update feed: simmac went away");
    EXPECT_FALSE(updater.lastUpdateCheckDate().has_value()) << "a check that failed is no check";
    // No date was stored, which at start would make a check due at once. Just one more cycle in a
    // whole day shows that a failure waits out the interval and isn't repeated in a loop.
    dispatch.fastForwardBy(86400);
    EXPECT_EQ(delegate.cycles.size(), 2u) << "tried again an interval later";

    // A user check whose window can't be shown ends its session with the error at once.
    delegate.calls.clear();
    updater.checkForUpdates();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"modal", "sessionEnds", "cycle 2001"}));
    // An alert that never opened can't be answered, so the updater must not wait for one before it
    // allows the next check.
    EXPECT_TRUE(updater.canCheckForUpdates());
}

TEST(UpdaterConfigurationTest, TheCheckIntervalIsADayUnlessSetAndNeverUnderAnHour) {
    // Unset, zero and negative values all give the default of 86400. A positive value under an
    // hour is raised, so 60 becomes 3600, while 7200 and 604800 stay as they are.
    const std::pair<std::optional<std::int64_t>, double> cases[] = {
        {std::nullopt, 86400}, {0, 86400}, {-5, 86400}, {60, 3600}, {7200, 7200}, {604800, 604800}};
    for (const auto& [value, interval] : cases) {
        UpdaterConfiguration c;
        c.scheduledCheckInterval = value;
        // -999 is in no row, so in a failure message it marks the row without a value.
        EXPECT_EQ(c.checkInterval(), interval) << value.value_or(-999);
    }
}

}  // namespace
}  // namespace kelvory
