/*
 * Runs the watcher against a simulated Mac and checks which hooks fire, in what order, and what
 * the machine is left waiting for. One simulated process asks for sleep and wake while another,
 * the helper, owns the watcher. Notices go through the test's main queue, so a test decides when
 * they arrive by draining it. The hooks append their names to one shared list, which most checks
 * read, next to the machine's own phase. Derived fixtures change the machine's power settings to
 * take away the display or make registration fail.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-helper/power/SystemPowerWatcher.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A simulated Mac, the helper's process with its watcher on the main queue, and the hand of
// whoever closes the lid.
class SystemPowerWatcherTest : public ::testing::Test {
protected:
    // The power settings replace the profile's own "power" section and must be loaded before
    // anything connects or registers, since derived fixtures use them to change what registration
    // gives.
    explicit SystemPowerWatcherTest(json power = json::object()) : local(dispatch.clock()) {
        local.with([&](simmac::Machine& m) {
            auto profile = simmac::Machine::readProfile("laptop-14");
            profile["power"] = power;
            m.loadProfile(profile);
        });
        hand = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        helper = local.connect({.pid = 77, .executablePath = "/Library/PrivilegedHelperTools/KelvoryFanHelper", .name = "KelvoryFanHelper"});
        iokit = std::make_unique<IOPowerManagement>(helper);
    }

    // Each hook logs its name before anything else, and the sleep hook then runs the test's extra
    // step, still inside the sleep notice. Tests call this themselves, so they can look at the
    // machine with or without a watcher.
    void makeWatcher(std::function<void()> onSleep = {}) {
        watcher = std::make_unique<SystemPowerWatcher>(
            *iokit,
            [this, onSleep] {
                hooks.push_back("sleep");
                if (onSleep) onSleep();
            },
            [this] { hooks.push_back("poweredOn"); }, [this] { hooks.push_back("displayOn"); });
        watcher->registerForSystemPower(dispatch.mainQueue());
        watcher->watchDisplay(dispatch.mainQueue());
    }

    // Sends the request as the hand and then drains the main queue, so the watcher's hooks have
    // run by the time it returns. A refused request marks the test failed but goes on, giving a
    // null value.
    json power(const json& request) {
        auto reply = hand->request(request);
        EXPECT_TRUE(reply) << request.dump() << ": " << (reply ? "" : reply.error().message);
        dispatch.runUntilIdle();
        return reply.value_or(json(nullptr));
    }
    // Leaves the queue alone, so it can show a phase halfway through a change, even from inside a
    // hook.
    json state() { return hand->request({{"op", "power.state"}}).value(); }

    // The order of these members matters. The machine is built on the dispatch's clock, and
    // members die in reverse, so the watcher goes before the power interface it was built on.
    TestDispatch dispatch;
    simmac::LocalMachine local;
    std::unique_ptr<simmac::MachineAccess> hand;
    std::shared_ptr<simmac::MachineAccess> helper;
    std::unique_ptr<IOPowerManagement> iokit;
    std::unique_ptr<SystemPowerWatcher> watcher;
    std::vector<std::string> hooks;
};

TEST_F(SystemPowerWatcherTest, SleepWaitsForTheSleepHookAlone) {
    std::string phaseDuringHook;
    json waitingDuringHook;
    makeWatcher([&] {
        phaseDuringHook = state()["phase"];
        waitingDuringHook = state()["waitingFor"];
    });
    EXPECT_TRUE(watcher->watchesDisplay());
    // Sent directly because power() would drain the queue, and the can-sleep phase would be over
    // before the next check.
    hand->request({{"op", "power.sleep"}, {"idle", true}});
    EXPECT_EQ(state()["phase"], "askingCanSleep");  // the question waits on the main queue
    dispatch.runUntilIdle();
    EXPECT_THAT(hooks, ElementsAre("sleep"));
    // Can-sleep was allowed without a hook; will-sleep waited for the hook to return.
    EXPECT_EQ(phaseDuringHook, "askingWillSleep");
    // The watcher's answer is the one still outstanding while its hook runs.
    EXPECT_EQ(waitingDuringHook.size(), 1u);
    EXPECT_EQ(state()["phase"], "asleep");
    EXPECT_EQ(state()["lastSleep"]["timedOut"], false);
}

TEST_F(SystemPowerWatcherTest, DarkWakeThenFullWake) {
    makeWatcher();
    power({{"op", "power.sleep"}});
    // Drops the "sleep" entry, so the lists below start at the dark wake.
    hooks.clear();
    power({{"op", "power.wake"}, {"dark", true}});
    EXPECT_THAT(hooks, ElementsAre("poweredOn"));  // no allowance is asked for a wake
    EXPECT_EQ(state()["phase"], "darkWake");
    // The machine is already powered from the dark wake, so this second wake adds "displayOn"
    // alone.
    power({{"op", "power.wake"}});
    EXPECT_THAT(hooks, ElementsAre("poweredOn", "displayOn"));
    power({{"op", "power.sleep"}});
    power({{"op", "power.wake"}});
    EXPECT_THAT(hooks, ElementsAre("poweredOn", "displayOn", "sleep", "poweredOn", "displayOn"));
}

TEST_F(SystemPowerWatcherTest, OtherMessagesAreLeftUnanswered) {
    makeWatcher();
    // Another process vetoes an idle sleep: the watcher hears will-not-sleep and does nothing.
    auto other = std::shared_ptr<simmac::MachineAccess>(local.connect({.pid = 88, .executablePath = "/usr/bin/caffeinate", .name = "caffeinate"}));
    IOPowerManagement otherKit(other);
    io_object_t notifier = 0;
    IONotificationPortRef port = nullptr;
    // Static because a lambda passed as a plain function pointer can't capture. It outlives the
    // test, so it is cleared before use.
    static std::vector<std::intptr_t> asked;
    asked.clear();
    const auto root = otherKit.registerForSystemPower(
        nullptr, &port, [](void*, io_service_t, std::uint32_t type, void* argument) {
            // Keeps the question's argument and doesn't answer, so the sleep hangs until the
            // cancel below passes the same argument back.
            if (type == kIOMessageCanSystemSleep) asked.push_back(reinterpret_cast<std::intptr_t>(argument));
        },
        &notifier);
    otherKit.notificationPortSetDispatchQueue(port, dispatch.mainQueue());
    power({{"op", "power.sleep"}, {"idle", true}});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(otherKit.cancelPowerChange(root, asked.front()), kIOReturnSuccess);
    dispatch.runUntilIdle();
    EXPECT_EQ(state()["phase"], "awake");
    EXPECT_THAT(hooks, ElementsAre("displayOn"));  // the display stayed lit; no sleep hook ran

    // Will-power-on and will-not-sleep given by hand: no hook, no allowance.
    hooks.clear();
    // Calling the handler directly skips the port and the queue, so an empty list shows that the
    // handler itself ignores these messages.
    watcher->handlePowerMessage(kIOMessageSystemWillPowerOn, 5);
    watcher->handlePowerMessage(kIOMessageSystemWillNotSleep, 5);
    EXPECT_THAT(hooks, IsEmpty());
    otherKit.deregisterForSystemPower(&notifier);
    otherKit.notificationPortDestroy(port);
}

TEST_F(SystemPowerWatcherTest, TheDisplayGoingDarkIsNotAWake) {
    makeWatcher();
    power({{"op", "power.sleep"}});  // the display powers off first
    EXPECT_THAT(hooks, ElementsAre("sleep"));
}

TEST_F(SystemPowerWatcherTest, TeardownLeavesNothingBehindAndHearsNothingMore) {
    makeWatcher();
    // One port for system power and one for the display.
    EXPECT_EQ(iokit->livePorts(), 2u);
    watcher.reset();
    EXPECT_EQ(iokit->livePorts(), 0u);
    EXPECT_EQ(iokit->liveObjects(), 0u);
    EXPECT_THAT(state()["registrations"], IsEmpty());
    power({{"op", "power.sleep"}});
    EXPECT_EQ(state()["phase"], "asleep");  // nobody left to ask
    EXPECT_THAT(hooks, IsEmpty());
}

class WithoutDisplayWrangler : public SystemPowerWatcherTest {
protected:
    WithoutDisplayWrangler() : SystemPowerWatcherTest({{"displayWrangler", false}}) {}
};

TEST_F(WithoutDisplayWrangler, WatchesNoDisplayAndLeavesNoPort) {
    makeWatcher();
    EXPECT_FALSE(watcher->watchesDisplay());
    EXPECT_EQ(iokit->livePorts(), 1u);    // the system power port alone
    EXPECT_EQ(iokit->liveObjects(), 1u);  // its notifier
    power({{"op", "power.sleep"}});
    power({{"op", "power.wake"}});
    EXPECT_THAT(hooks, ElementsAre("sleep", "poweredOn"));
}

class FailingRegistration : public SystemPowerWatcherTest {
protected:
    FailingRegistration() : SystemPowerWatcherTest({{"registrationFails", true}}) {}
};

TEST_F(FailingRegistration, RunsWithoutSleepNotices) {
    makeWatcher();
    // A failed registration leaves the root port at 0, yet the display watch still starts, so the
    // two don't depend on each other.
    EXPECT_EQ(watcher->rootPort(), 0u);
    EXPECT_EQ(iokit->livePorts(), 1u);  // the display's; the failed registration made none
    power({{"op", "power.sleep"}});
    EXPECT_EQ(state()["phase"], "asleep");
    power({{"op", "power.wake"}});
    EXPECT_THAT(hooks, ElementsAre("displayOn"));
}

}  // namespace
}  // namespace kelvory
