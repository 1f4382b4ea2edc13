// The workspace as the utilities observe it: its notifications on the queue they name, with the
// application they concern, the running-application list and its changes, and the requests
// the simulated Mac records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <any>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/DistributedNotificationRelay.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;
using ::testing::ElementsAre;

namespace {

// Each test gets its own simulated Mac, driven by the virtual clock in `dispatch`, with two
// connections to it: `tool` stands for the outside world and is used through `ask`, while `app` is
// the side under test. Member order matters: `machine` needs the clock when it is built, and
// destruction in reverse order lets `app` and `tool` go before the machine they talk to.
struct WorkspaceFixture : ::testing::Test {
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    std::unique_ptr<simmac::MachineAccess> tool = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
    std::shared_ptr<Application> app;

    WorkspaceFixture() {
        // The profile supplies the applications that tests look up without launching them, such as
        // the Finder and the two found by pid. It is loaded before the app connects.
        machine.with([](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile("laptop-14")); });
        std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 4242, .executablePath = "/x/Kelvory", .name = "Kelvory"});
        // A failed connection becomes null here, because a constructor cannot use a fatal
        // assertion. That is why each test of this fixture starts with ASSERT_TRUE(app).
        app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                            .name = "Kelvory",
                                            .bundlePath = "/Applications/Kelvory.app",
                                            .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                            .activationPolicy = ActivationPolicy::accessory,
                                            .arguments = {"Kelvory"}})
                  .value_or(nullptr);
    }
    // Sends a request as the outside tool. A failed request marks the test as failed but lets it
    // run on with a null reply; indexing that reply yields null, so a comparison that follows
    // fails instead of crashing.
    json ask(const json& request) {
        auto reply = tool->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump();
        return reply.value_or(json());
    }
};

TEST_F(WorkspaceFixture, TheMacsEventsArriveAsTheWorkspacesNotificationsOnTheObserversQueue) {
    ASSERT_TRUE(app);
    auto workspace = app->workspace();
    EXPECT_EQ(workspace, app->workspace()) << "one workspace per process";
    std::vector<std::string> heard;
    // With neither a name nor an object to filter on, this observer hears everything the centre
    // posts, so an unexpected extra notification fails a step too.
    auto observer = workspace->notificationCenter().addObserver(
        std::nullopt, std::nullopt, dispatch.mainQueue(), [&](const Notification& n) { heard.push_back(n.name); });
    struct Step {
        json request;
        std::vector<std::string> notifications;
    };
    // The steps run in this order on one machine, and each starts from the state the last one
    // left. A dark wake announces nothing, so the full wake after it still reports both the system
    // and the screens. Sleep names the screens first and wake names them last; activating one
    // application first reports the deactivation of another.
    const std::vector<Step> steps = {
        {{{"op", "power.sleep"}}, {Workspace::screensDidSleepNotification, Workspace::willSleepNotification}},
        {{{"op", "power.wake"}, {"dark", true}}, {}},
        {{{"op", "power.wake"}}, {Workspace::didWakeNotification, Workspace::screensDidWakeNotification}},
        {{{"op", "session.resign"}}, {Workspace::sessionDidResignActiveNotification}},
        {{{"op", "session.activate"}}, {Workspace::sessionDidBecomeActiveNotification}},
        {{{"op", "space.change"}}, {Workspace::activeSpaceDidChangeNotification}},
        {{{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}}, {Workspace::didLaunchApplicationNotification}},
        {{{"op", "app.activate"}, {"bundleIdentifier", "com.example.notes"}},
         {Workspace::didDeactivateApplicationNotification, Workspace::didActivateApplicationNotification}},
        {{{"op", "app.quit"}, {"bundleIdentifier", "com.example.notes"}}, {Workspace::didTerminateApplicationNotification}},
    };
    for (const auto& step : steps) {
        ask(step.request);
        // Checked before the queue runs: a callback made directly while the request was handled
        // would already have filled `heard`.
        EXPECT_TRUE(heard.empty()) << "delivered on the observer's queue, not the event thread";
        dispatch.runUntilIdle();
        // The exchange empties `heard` for the next step, so each step is compared with its own
        // notifications alone, in order and number.
        EXPECT_EQ(std::exchange(heard, {}), step.notifications) << step.request.dump();
    }
}

TEST_F(WorkspaceFixture, ApplicationNotificationsCarryTheApplication) {
    ASSERT_TRUE(app);
    std::vector<RunningApplicationInfo> launched, terminated;
    auto& center = app->workspace()->notificationCenter();
    // Builds a handler that appends to the given vector, which must outlive the observer. The
    // ASSERT leaves only the handler, so a notification without userInfo shows up again below as a
    // wrong size. A missing key or another type in the `any` would throw.
    auto take = [](std::vector<RunningApplicationInfo>& into) {
        return [&into](const Notification& n) {
            ASSERT_TRUE(n.userInfo);
            into.push_back(std::any_cast<RunningApplicationInfo>(n.userInfo->at(Workspace::applicationUserInfoKey)));
        };
    };
    // With a null queue, delivery does not depend on the main queue: the sizes are checked below
    // without any runUntilIdle.
    auto a = center.addObserver(Workspace::didLaunchApplicationNotification, std::nullopt, nullptr, take(launched));
    auto b = center.addObserver(Workspace::didTerminateApplicationNotification, std::nullopt, nullptr, take(terminated));
    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    ask({{"op", "app.quit"}, {"bundleIdentifier", "com.example.notes"}});
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(launched[0].pid, 4200107);
    EXPECT_EQ(launched[0].bundleIdentifier, "com.example.notes");
    EXPECT_EQ(launched[0].localizedName, "Notes Deluxe");
    EXPECT_EQ(launched[0].bundlePath, "/Applications/Notes Deluxe.app");
    EXPECT_EQ(launched[0].executablePath, "/Applications/Notes Deluxe.app/Contents/MacOS/Notes Deluxe");
    EXPECT_EQ(launched[0].activationPolicy, ActivationPolicy::regular);
    // Exact equality works because the clock is virtual and the test does not advance it between
    // launch and check.
    EXPECT_EQ(launched[0].launchDate, dispatch.clock().now());
    EXPECT_EQ(launched[0].icon(), (FileIcon{.path = "/Applications/Notes Deluxe.app"}));
    // The launch record is a copy taken when the notification came, so the later quit does not
    // change it; only the record sent with the termination says the application has ended.
    EXPECT_FALSE(launched[0].isTerminated);
    EXPECT_TRUE(terminated[0].isTerminated);
}

TEST_F(WorkspaceFixture, TheRunningListHoldsEveryPolicyAndItsObserverHearsEachChange) {
    ASSERT_TRUE(app);
    // The app gives itself the prohibited policy first, so that the list can be checked for all
    // three policies, its own entry included.
    ASSERT_TRUE(app->setActivationPolicy(ActivationPolicy::prohibited));
    auto workspace = app->workspace();
    // Reads the list afresh on every call. No value means that no entry has this bundle
    // identifier, which is how the quit is confirmed further down.
    auto policyOf = [&](const std::string& bundle) -> std::optional<ActivationPolicy> {
        for (const auto& running : workspace->runningApplications())
            if (running.bundleIdentifier == bundle) return running.activationPolicy;
        return std::nullopt;
    };
    EXPECT_EQ(policyOf("com.pomerind.kelvory"), ActivationPolicy::prohibited);
    EXPECT_EQ(policyOf("com.apple.controlcenter"), ActivationPolicy::accessory);
    EXPECT_EQ(policyOf("com.apple.finder"), ActivationPolicy::regular);
    ASSERT_EQ(workspace->runningApplications("com.apple.finder").size(), 1u);
    EXPECT_TRUE(workspace->runningApplications("COM.APPLE.FINDER").empty()) << "the running lookup is exact";

    int changes = 0;
    // The last argument asks for an initial call, which is counted before the queue has run. Later
    // calls come through the main queue, hence the runUntilIdle before each check: 1 at the start,
    // 2 after the launch, 3 after the quit.
    auto observation = workspace->observeRunningApplications([&] { ++changes; }, dispatch.mainQueue(), true);
    EXPECT_EQ(changes, 1) << "the initial call runs at once";
    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    dispatch.runUntilIdle();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(policyOf("com.example.notes"), ActivationPolicy::regular);
    ask({{"op", "app.quit"}, {"bundleIdentifier", "com.example.notes"}});
    dispatch.runUntilIdle();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(policyOf("com.example.notes"), std::nullopt);
    observation.cancel();
    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    // The queue is still run after the cancel, so that a call wrongly left waiting there would
    // raise the count above 3.
    dispatch.runUntilIdle();
    EXPECT_EQ(changes, 3);
}

TEST_F(WorkspaceFixture, InstalledApplicationsAreFoundInAnyCaseAndPoliteQuitsCanBeRefused) {
    ASSERT_TRUE(app);
    auto workspace = app->workspace();
    // The lookup of installed applications ignores case, unlike the lookup of running ones in the
    // test above. Unknown and empty identifiers both give no value.
    EXPECT_EQ(workspace->urlForApplication("com.example.NOTES"), "/Applications/Notes Deluxe.app");
    EXPECT_EQ(workspace->urlForApplication("com.example.missing"), std::nullopt);
    EXPECT_EQ(workspace->urlForApplication(""), std::nullopt);
    EXPECT_EQ(workspace->icon("/Applications/Notes Deluxe.app").path, "/Applications/Notes Deluxe.app");

    auto clips = workspace->runningApplication(4200105);
    auto weather = workspace->runningApplication(4200104);
    ASSERT_TRUE(clips && weather);
    // From here on this process turns down a polite quit: terminate answers false and the
    // application stays in the running list, as the last check shows.
    ask({{"op", "ax.behave"}, {"pid", 4200105}, {"refusesTermination", true}});
    EXPECT_FALSE(workspace->terminate(*clips));
    EXPECT_TRUE(workspace->terminate(*weather));
    // `weather` is the record fetched before the quit, so this also covers asking with a record
    // that has gone stale.
    EXPECT_FALSE(workspace->terminate(*weather)) << "it has ended";
    EXPECT_TRUE(workspace->runningApplications("com.example.weatherbar").empty());
    EXPECT_EQ(workspace->runningApplications("com.example.clipkeeper").size(), 1u);
}

TEST_F(WorkspaceFixture, OpenedAddressesAndShownFilesAreRecorded) {
    ASSERT_TRUE(app);
    auto workspace = app->workspace();
    const std::string settings = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    EXPECT_TRUE(workspace->open(settings));
    // The empty address and the empty path are refused and leave no trace: each list read at the
    // end holds just the one accepted entry.
    EXPECT_FALSE(workspace->open(""));
    // Without a file to select, the folder itself is shown and recorded under folders.revealed;
    // files selected in the viewer go to files.revealed.
    EXPECT_TRUE(workspace->selectFile(std::nullopt, "/Users/me/Projects/site"));
    EXPECT_FALSE(workspace->selectFile(std::nullopt, ""));
    workspace->activateFileViewerSelecting({"/Users/me/notes.txt"});
    EXPECT_EQ(ask({{"op", "urls.opened"}})["urls"], json({settings}));
    EXPECT_EQ(ask({{"op", "folders.revealed"}})["paths"], json({"/Users/me/Projects/site"}));
    EXPECT_EQ(ask({{"op", "files.revealed"}})["paths"], json({"/Users/me/notes.txt"}));
}

TEST_F(WorkspaceFixture, TheSystemsDistributedNotificationsArePostedInTheProcessAlone) {
    ASSERT_TRUE(app);
    // An array and not a pointer to a literal, since mkdtemp writes the generated name over the
    // X's.
    char folder[] = "/tmp/kelvory-relay-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    {
        DistributedNotificationCenter center(dispatch.mainQueue(), std::filesystem::path(folder));
        std::vector<std::string> posted, heard;
        auto relay = DistributedNotificationRelay::install(app->machine(), center, [&](const std::string& name) { posted.push_back(name); });
        // Joins name and object with a space, so one string checks both: the posted ping with
        // object 7 is heard as "com.example.ping 7".
        auto observer = center.addObserver(std::nullopt, std::nullopt, [&](const Notification& n) {
            heard.push_back(n.name + (n.object ? " " + *n.object : ""));
        });
        ask({{"op", "screen.lock"}});
        ask({{"op", "screensaver.start"}});
        ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
        ask({{"op", "distributed.post"}, {"name", "com.example.ping"}, {"object", "7"}});
        dispatch.runUntilIdle();
        EXPECT_THAT(heard, ElementsAre("com.apple.screenIsLocked", "com.apple.screensaver.didstart", "com.apple.accessibility.api",
                                       "com.example.ping 7"));
        EXPECT_EQ(posted.size(), 4u);
        // The observer stays registered while the relay goes, so the silence after the unlock
        // shows that the relay was the source.
        relay.reset();
        ask({{"op", "screen.unlock"}});
        dispatch.runUntilIdle();
        EXPECT_EQ(heard.size(), 4u) << "nothing once the relay is gone";
    }
    // Done after the inner block, when the centre that uses the folder has been destroyed.
    std::filesystem::remove_all(folder);
}

TEST(RunningApplicationRecord, ALaunchDateATimePointCannotHoldIsLeftOut) {
    struct Case { double seconds; bool kept; };
    // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds. The cases lie on both sides
    // of that and of zero: 8.9e9 is kept, 1.797e10 is left out, and 1e300 is beyond any integer
    // tick count.
    for (const Case& c : {Case{1.7e9, true}, Case{-1.7e9, true}, Case{8.9e9, true},
                          Case{1.797e10, false}, Case{-1.797e10, false}, Case{1e300, false}}) {
        const auto info = RunningApplicationInfo::fromJSON(json{{"pid", 7}, {"launchDate", c.seconds}});
        // Fatal on purpose, because the next check dereferences the date.
        ASSERT_EQ(info.launchDate.has_value(), c.kept) << c.seconds;
        if (c.kept) {
            EXPECT_NEAR(std::chrono::duration<double>(info.launchDate->time_since_epoch()).count(), c.seconds, 1e-3) << c.seconds;
        }
    }
}

}  // namespace
