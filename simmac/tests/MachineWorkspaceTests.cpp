// The workspace's side of the simulated Mac: sleep and wake as the notifications tell them,
// the session's locks, installed applications, polite quits and privacy prompts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The pid app_ connects with. The quit test also sends app.terminate to it, as the one target
// there with a live connection behind it.
constexpr int kAppPid = 5151;
const char* kAppExecutable = "/opt/Kelvory.app/Contents/MacOS/Kelvory";

// Two connections share one machine: tool_ gives most of the orders, and app_ stands for the
// program whose view of the events is tested. What app_ hears gathers in heard_, and each test
// empties it with take().
class MachineWorkspaceTest : public ::testing::Test {
protected:
    MachineWorkspaceTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        app_ = local_.connect({.pid = kAppPid, .executablePath = kAppExecutable, .name = "Kelvory"});
        // Hello ties the bundle identifier and path to this connection. The lookup test relies on
        // it to find com.pomerind.kelvory, which is running but not installed.
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"},
                    {"bundlePath", "/opt/Kelvory.app"}, {"activationPolicy", "accessory"}});
        // Subscribing comes last, so the setup above does not fill heard_. A distributed
        // notification is kept under its own name, as in "distributed com.apple.screenIsLocked",
        // while status bar and permission.changed events are dropped because the tests compare
        // whole lists.
        subscription_ = app_->subscribe("*", [this](const json& e) {
            const std::string name = e["event"];
            if (name == "distributed.notification") heard_.push_back("distributed " + e["name"].get<std::string>());
            else if (!name.starts_with("statusbar.") && !name.starts_with("permission.changed")) heard_.push_back(name);
        });
    }

    // For requests that must succeed. A refusal fails the test without stopping it, since a fatal
    // assertion cannot be used in a function that returns a value; the caller then gets a json
    // null. Requests meant to be refused call request() directly.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    json ask(const json& request) { return ask(*tool_, request); }
    // Hands over the events and leaves the list empty, so each check sees only what came since the
    // last one. Nothing waits here: events must have arrived by the time the request returns.
    std::vector<std::string> take() { return std::exchange(heard_, {}); }

    // The order of these members matters, as they are destroyed from the last to the first. The
    // clock outlives the machine that uses it, and the subscription goes before the heard_ list
    // its callback writes to.
    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_;
    std::unique_ptr<MachineAccess> app_;
    std::vector<std::string> heard_;
    Subscription subscription_;
};

// One request and the exact events app_ must hear from it, in order. An empty list means the
// request succeeds but tells nothing.
struct PowerStep {
    json request;
    std::vector<std::string> events;
};

// Only a full wake tells of waking; the screens sleep before the system and wake after it.
TEST_F(MachineWorkspaceTest, SleepDarkWakeAndFullWakeTellTheirEventsInOrder) {
    // The rows run on one machine, so each starts from the state the last one left and cannot be
    // moved freely. The second power.sleep has no screens.didSleep because the screens were
    // already asleep. The first screens.wake finds the whole system asleep and wakes it too; the
    // second finds only the screens asleep.
    const std::vector<PowerStep> steps = {
        {{{"op", "power.sleep"}}, {"screens.didSleep", "power.willSleep", "power.asleep"}},
        {{{"op", "power.wake"}, {"dark", true}}, {"power.poweredOn"}},
        {{{"op", "power.wake"}, {"dark", true}}, {}},
        {{{"op", "power.wake"}}, {"power.didWake", "screens.didWake"}},
        {{{"op", "power.wake"}}, {}},
        {{{"op", "screens.sleep"}}, {"screens.didSleep"}},
        {{{"op", "screens.sleep"}}, {}},
        {{{"op", "power.sleep"}}, {"power.willSleep", "power.asleep"}},
        {{{"op", "screens.wake"}}, {"power.didWake", "screens.didWake"}},
        {{{"op", "screens.sleep"}}, {"screens.didSleep"}},
        {{{"op", "screens.wake"}}, {"screens.didWake"}},
    };
    for (const auto& step : steps) {
        ask(step.request);
        EXPECT_EQ(take(), step.events) << step.request.dump();
    }
}

TEST_F(MachineWorkspaceTest, UptimeRunsInADarkWake) {
    const double before = ask({{"op", "power.state"}})["uptime"];
    ask({{"op", "power.sleep"}});
    // Time spent asleep must not count towards uptime.
    clock_.advance(30);
    ask({{"op", "power.wake"}, {"dark", true}});
    clock_.advance(5);
    const auto state = ask({{"op", "power.state"}});
    // Of the 35 that passed on the clock, only the 5 after the dark wake are added; 30 went by in
    // sleep.
    EXPECT_DOUBLE_EQ(state["uptime"].get<double>(), before + 5);
    EXPECT_EQ(state["darkWake"], true);
    EXPECT_EQ(state["screensAsleep"], true);
}

TEST_F(MachineWorkspaceTest, LocksAndTheScreensaverArePostedAsDistributedNotificationsOncePerChange) {
    // Repeating a lock or a resign tells nothing. The screensaver starts and stops while the
    // screen is locked, and stopping it does not unlock: the unlock after it still posts its own
    // notification.
    const std::vector<PowerStep> steps = {
        {{{"op", "screen.lock"}}, {"distributed com.apple.screenIsLocked"}},
        {{{"op", "screen.lock"}}, {}},
        {{{"op", "screensaver.start"}}, {"distributed com.apple.screensaver.didstart"}},
        {{{"op", "screensaver.stop"}}, {"distributed com.apple.screensaver.didstop"}},
        {{{"op", "screen.unlock"}}, {"distributed com.apple.screenIsUnlocked"}},
        {{{"op", "session.resign"}}, {"session.didResignActive"}},
        {{{"op", "session.resign"}}, {}},
        {{{"op", "session.activate"}}, {"session.didBecomeActive"}},
        {{{"op", "distributed.post"}, {"name", "com.example.ping"}, {"object", "7"}}, {"distributed com.example.ping"}},
    };
    for (const auto& step : steps) {
        ask(step.request);
        EXPECT_EQ(take(), step.events) << step.request.dump();
    }
    EXPECT_FALSE(tool_->request({{"op", "distributed.post"}, {"name", ""}}).has_value());
    // The object must be a string: "7" passed above, the number 3 is refused.
    EXPECT_FALSE(tool_->request({{"op", "distributed.post"}, {"name", "x"}, {"object", 3}}).has_value());
}

TEST_F(MachineWorkspaceTest, SettingTheClockAlwaysTellsEveryProcessAndAZoneOnlyWhenItChanges) {
    // Setting the clock by 0 still tells, while naming the same zone twice tells once.
    const std::vector<PowerStep> steps = {
        {{{"op", "clock.set"}, {"by", 3600}}, {"system.clockDidChange"}},
        {{{"op", "clock.set"}, {"by", 0}}, {"system.clockDidChange"}},
        {{{"op", "clock.timeZone"}, {"timeZone", "Europe/Berlin"}}, {"system.timeZoneDidChange"}},
        {{{"op", "clock.timeZone"}, {"timeZone", "Europe/Berlin"}}, {}},
    };
    for (const auto& step : steps) {
        ask(step.request);
        EXPECT_EQ(take(), step.events) << step.request.dump();
    }
    // The adjustment is a running sum, here 3600 + 0.
    EXPECT_EQ(ask({{"op", "clock.state"}}), json({{"adjustment", 3600.0}, {"timeZone", "Europe/Berlin"}}));
    const json refused[] = {
        {{"op", "clock.set"}},
        {{"op", "clock.set"}, {"by", "1"}},
        {{"op", "clock.set"}, {"by", 1.7e308}},  // past the largest double once added twice
        {{"op", "clock.timeZone"}, {"timeZone", ""}},
        {{"op", "clock.timeZone"}, {"timeZone", 1}},
    };
    // This first huge step is accepted, since 3600 + 1.7e308 still fits a double. It must come
    // before the loop, where the same step would bring the sum to 3.4e308 and is refused.
    ask({{"op", "clock.set"}, {"by", 1.7e308}});
    for (const auto& request : refused) EXPECT_FALSE(tool_->request(request).has_value()) << request.dump();
    take();
}

TEST_F(MachineWorkspaceTest, TrustChangesTellEveryProcessOnlyWhenTheyChangeSomething) {
    // Trust is set for an executable path, not for a pid.
    auto set = [&](const char* executable, const char* name, bool value) {
        ask({{"op", "permission.set"}, {"executable", executable}, {"name", name}, {"value", value}});
    };
    set(kAppExecutable, "accessibility", true);
    EXPECT_THAT(take(), ElementsAre("distributed com.apple.accessibility.api"));
    set(kAppExecutable, "accessibility", true);
    set(kAppExecutable, "listenEvent", true);
    EXPECT_THAT(take(), IsEmpty()) << "no change, or not Accessibility";
    set("/usr/bin/other", "accessibility", true);
    EXPECT_THAT(take(), ElementsAre("distributed com.apple.accessibility.api")) << "any application's change";
    // The grant to the other executable left this one's trust as it was.
    EXPECT_EQ(ask(*app_, {{"op", "ax.trusted"}})["trusted"], true);
    set(kAppExecutable, "accessibility", false);
    EXPECT_THAT(take(), ElementsAre("distributed com.apple.accessibility.api"));
    EXPECT_EQ(ask(*app_, {{"op", "ax.trusted"}})["trusted"], false);
    EXPECT_FALSE(tool_->request({{"op", "permission.set"}, {"name", "camera"}, {"value", true}}).has_value());
}

TEST_F(MachineWorkspaceTest, OnlyAnUngrantedAskWithThePromptShowsThePrompt) {
    // These go through app_ because the request names no executable: the machine takes it from the
    // connection that asks.
    ask(*app_, {{"op", "ax.trusted"}});
    ask(*app_, {{"op", "ax.trusted"}, {"prompt", false}});
    EXPECT_THAT(ask({{"op", "permission.prompts"}})["prompts"], IsEmpty());
    // Showing the prompt grants nothing, so the answer is still false.
    EXPECT_EQ(ask(*app_, {{"op", "ax.trusted"}, {"prompt", true}})["trusted"], false);
    EXPECT_EQ(ask(*app_, {{"op", "permission.request"}, {"name", "listenEvent"}})["granted"], false);
    // Granted beforehand, so the request below is answered true and adds no prompt.
    ask({{"op", "permission.set"}, {"executable", kAppExecutable}, {"name", "postEvent"}, {"value", true}});
    EXPECT_EQ(ask(*app_, {{"op", "permission.request"}, {"name", "postEvent"}})["granted"], true);
    const auto prompts = ask({{"op", "permission.prompts"}})["prompts"];
    // Two prompts from three askings, in the order they were made. This check is fatal because the
    // lines below index both entries.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0]["name"], "accessibility");
    EXPECT_EQ(prompts[0]["executable"], kAppExecutable);
    EXPECT_EQ(prompts[1]["name"], "listenEvent");
    EXPECT_FALSE(app_->request({{"op", "permission.request"}, {"name", "camera"}}).has_value());
}

TEST_F(MachineWorkspaceTest, InstalledApplicationsAreFoundByIdentifierInAnyCase) {
    // A null path means the lookup succeeded but found nothing. The last row, one letter short of
    // Finder's identifier, shows that a prefix does not match.
    const std::vector<std::pair<std::string, json>> cases = {
        {"com.apple.finder", "/System/Library/CoreServices/Finder.app"},
        {"COM.APPLE.FINDER", "/System/Library/CoreServices/Finder.app"},
        {"com.example.Notes", "/Applications/Notes Deluxe.app"},  // installed, not running
        {"com.pomerind.kelvory", "/opt/Kelvory.app"},              // running only
        {"com.example.none", nullptr},
        {"com.apple.finde", nullptr},
    };
    for (const auto& [identifier, path] : cases)
        EXPECT_EQ(ask({{"op", "app.locate"}, {"bundleIdentifier", identifier}})["bundlePath"], path) << identifier;
    // An empty identifier is an error, not a lookup that finds nothing.
    EXPECT_FALSE(tool_->request({{"op", "app.locate"}, {"bundleIdentifier", ""}}).has_value());
}

TEST_F(MachineWorkspaceTest, APoliteQuitCanBeRefusedAndNeverReachesAnEndedApplication) {
    // Pids of applications that come with the loaded profile; nothing in this test launches them,
    // so they must match it.
    const int weather = 4200104, clips = 4200105;
    ask({{"op", "ax.behave"}, {"pid", clips}, {"refusesTermination", true}});
    take();
    EXPECT_EQ(ask({{"op", "app.terminate"}, {"pid", clips}})["accepted"], false);
    EXPECT_EQ(ask({{"op", "app.get"}, {"pid", clips}})["terminated"], false);
    EXPECT_EQ(ask({{"op", "app.terminate"}, {"pid", weather}})["accepted"], true);
    EXPECT_EQ(ask({{"op", "app.get"}, {"pid", weather}})["terminated"], true);
    // One event for both quits: the refused one told nothing.
    EXPECT_THAT(take(), ElementsAre("app.terminated"));
    // Asking an application that is not running is no error; the reply just says it was not
    // accepted.
    EXPECT_EQ(ask({{"op", "app.terminate"}, {"pid", weather}})["accepted"], false) << "already ended";
    EXPECT_EQ(ask({{"op", "app.terminate"}, {"pid", 4242}})["accepted"], false) << "never ran";
    // A real process is asked; it quits in its own time.
    EXPECT_EQ(ask({{"op", "app.terminate"}, {"pid", kAppPid}})["accepted"], true);
    EXPECT_THAT(take(), ElementsAre("app.terminateRequested"));
    // For a connected process, accepted means only that the request was passed on, so it still
    // counts as running.
    EXPECT_EQ(ask({{"op", "app.get"}, {"pid", kAppPid}})["terminated"], false);
}

TEST_F(MachineWorkspaceTest, ApplicationEventsCarryTheApplication) {
    // Declared before the subscription so that it outlives the callback that fills it.
    std::vector<json> events;
    auto subscription = tool_->subscribe("app.*", [&](const json& e) { events.push_back(e); });
    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    ask({{"op", "app.activate"}, {"bundleIdentifier", "com.example.notes"}});
    ask({{"op", "app.quit"}, {"bundleIdentifier", "com.example.notes"}});
    std::vector<std::string> kinds;
    for (const auto& e : events) {
        // Other app events may carry no application; they are left out of the order checked below.
        if (!e.contains("application")) continue;
        kinds.push_back(e["event"]);
        EXPECT_EQ(e["application"]["bundleIdentifier"], "com.example.notes");
        EXPECT_EQ(e["application"]["localizedName"], "Notes Deluxe");
    }
    EXPECT_THAT(kinds, ElementsAre("app.launched", "app.activated", "app.terminated"));
    // This looks at the last event of all, skipped ones included, so the termination must also be
    // the final app event.
    EXPECT_EQ(events.back()["application"]["terminated"], true);
}

TEST_F(MachineWorkspaceTest, RevealedFilesAreRecorded) {
    ask(*app_, {{"op", "file.reveal"}, {"paths", {"/Users/me/a.txt", "/Users/me/b.txt"}}});
    // The list belongs to the machine, so tool_ reads what app_ revealed. Two plain strings in
    // braces make a json array here, not an object with a key and a value.
    EXPECT_EQ(ask({{"op", "files.revealed"}})["paths"], json({"/Users/me/a.txt", "/Users/me/b.txt"}));
    // An empty list is refused, and so is a path that is not a string.
    EXPECT_FALSE(app_->request({{"op", "file.reveal"}, {"paths", json::array()}}).has_value());
    EXPECT_FALSE(app_->request({{"op", "file.reveal"}, {"paths", {1}}}).has_value());
}

}  // namespace
}  // namespace kelvory::simmac
