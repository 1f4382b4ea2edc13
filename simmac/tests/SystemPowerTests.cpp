/*
 * Plays sleep, wake and reboot on a simulated laptop and checks what registered processes are
 * asked and told. Requests go in as JSON through MachineAccess handles; questions come back as
 * events, which the tool's subscription collects in messages_, and an answer must quote the
 * argument of the question it replies to. Time comes from a VirtualClock, so waits and time-outs
 * pass only when a test advances it. Releasing a process's handle ends that process, which also
 * frees a sleep waiting on its answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/SystemPower.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

class SystemPowerTest : public ::testing::Test {
protected:
    // The profile is loaded before the tool connects, and the tool subscribes before any test
    // acts, so no power message of a test is missed.
    SystemPowerTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        subscription_ = tool_->subscribe("power.*", [this](const json& e) {
            if (e["event"] == "power.message") messages_.push_back(e);
        });
    }

    // A refusal fails the test but doesn't stop it: the caller gets null and goes on. Requests
    // meant to be refused call request directly.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    json ask(const json& request) { return ask(*tool_, request); }
    // The caller holds the process's life in the returned handle.
    std::unique_ptr<MachineAccess> process(int pid) {
        return local_.connect({.pid = pid, .executablePath = "/usr/libexec/daemon" + std::to_string(pid), .name = "daemon"});
    }
    // The question asked of a registration most recently.
    json lastQuestionOf(std::int64_t registration) {
        // Searches from the newest backwards, because an idle sleep asks the same registration
        // twice and the older question no longer counts. Gives null when nothing was asked.
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
            if ((*it)["registration"] == registration) return *it;
        return nullptr;
    }

    // The order matters at the end: the subscription goes first, before the vector its callback
    // fills and the handle it came from, and the clock goes last because local_ uses it.
    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_;
    std::vector<json> messages_;
    Subscription subscription_;
};

TEST_F(SystemPowerTest, SleepWaitsForEveryAllowanceThenKeepsTheSnapshot) {
    // The snapshot records uptime when it is taken, so comparing it with lastSleep's uptime shows
    // that both belong to the same moment, after the wait.
    local_.with([](Machine& m) { m.power().addSnapshot("fans", [&m] { return json{{"uptime", m.uptime()}}; }); });
    auto a = process(10), b = process(11);
    const auto ra = ask(*a, {{"op", "power.register"}})["registration"].get<std::int64_t>();
    const auto rb = ask(*b, {{"op", "power.register"}})["registration"].get<std::int64_t>();
    ask({{"op", "power.sleep"}});
    const auto question = lastQuestionOf(ra);
    EXPECT_EQ(question["type"], SystemPower::systemWillSleep);
    ask(*a, {{"op", "power.allow"}, {"registration", ra}, {"argument", question["argument"]}});
    // One of the two registrations has answered, so the machine must still be asking.
    EXPECT_EQ(ask({{"op", "power.state"}})["phase"], "askingWillSleep");
    // An answer to an older question, or from a registration that already answered, counts for nothing.
    EXPECT_EQ(ask(*b, {{"op", "power.allow"}, {"registration", rb}, {"argument", 999}})["answered"], false);
    clock_.advance(3.0);
    // Both registrations answer with the same argument, since they were asked one question. This
    // is the last answer awaited, and it puts the machine to sleep without the clock moving.
    ask(*b, {{"op", "power.allow"}, {"registration", rb}, {"argument", question["argument"]}});
    const auto state = ask({{"op", "power.state"}});
    EXPECT_EQ(state["phase"], "asleep");
    EXPECT_EQ(state["lastSleep"]["timedOut"], false);
    EXPECT_EQ(state["lastSleep"]["snapshots"]["fans"]["uptime"].get<double>(), state["lastSleep"]["uptime"].get<double>());
}

TEST_F(SystemPowerTest, ASilentRegistrationHoldsSleepUntilTheTimeOutOrItsEnd) {
    auto silent = process(10);
    ask(*silent, {{"op", "power.register"}});
    ask({{"op", "power.set"}, {"settings", {{"allowanceTimeout", 5}}}});
    ask({{"op", "power.sleep"}});
    const double uptime = ask({{"op", "power.state"}})["uptime"];
    // Stops just short of the 5 second limit; the next 0.1 reaches it exactly.
    clock_.advance(4.9);
    EXPECT_EQ(ask({{"op", "power.state"}})["phase"], "askingWillSleep");
    clock_.advance(0.1);
    auto state = ask({{"op", "power.state"}});
    EXPECT_EQ(state["phase"], "asleep");
    EXPECT_EQ(state["lastSleep"]["timedOut"], true);
    EXPECT_DOUBLE_EQ(state["lastSleep"]["uptime"].get<double>(), uptime + 5);  // awake while it waited

    // The second round ends without the clock moving, so only the end of the process can have
    // released the sleep.
    ask({{"op", "power.wake"}});
    ask({{"op", "power.sleep"}});
    silent.reset();  // the process ends mid-question
    EXPECT_EQ(ask({{"op", "power.state"}})["phase"], "asleep");
}

TEST_F(SystemPowerTest, WakesTellEveryRegistrationAndOnlyAFullWakeTheDisplay) {
    auto helper = process(10);
    const auto r = ask(*helper, {{"op", "power.register"}})["registration"];
    const auto interest = ask(*helper, {{"op", "power.display.watch"}})["interest"];
    std::vector<std::uint32_t> types;
    auto watch = tool_->subscribe("power.*", [&](const json& e) {
        if (e["event"] == "power.message" && e["registration"] == r) types.push_back(e["type"]);
        if (e["event"] == "power.display" && e["interest"] == interest) types.push_back(e["type"]);
    });
    ask({{"op", "power.sleep"}, {"idle", true}});
    // This pair of lines looks repeated, but each looks up the latest question anew: the first
    // answers canSystemSleep, which brings on systemWillSleep, and the second answers that.
    ask(*helper, {{"op", "power.allow"}, {"registration", r}, {"argument", lastQuestionOf(r)["argument"]}});
    ask(*helper, {{"op", "power.allow"}, {"registration", r}, {"argument", lastQuestionOf(r)["argument"]}});
    ask({{"op", "power.wake"}, {"dark", true}});
    ask({{"op", "power.wake"}});
    // The display goes off before the system asks anything, and it comes back after both system
    // power-on messages.
    EXPECT_THAT(types, ElementsAre(SystemPower::deviceWillPowerOff, SystemPower::canSystemSleep, SystemPower::systemWillSleep,
                                   SystemPower::systemWillPowerOn, SystemPower::systemHasPoweredOn,
                                   SystemPower::deviceHasPoweredOn));
}

TEST_F(SystemPowerTest, RebootStartsUptimeAndBootTimeAfreshAndStopsDaemons) {
    // Without this the old and new boot times could fall in the same second and the comparison
    // below would fail.
    clock_.advance(100.0);
    const auto before = ask({{"op", "power.state"}});
    ask({{"op", "power.reboot"}});
    const auto after = ask({{"op", "power.state"}});
    EXPECT_EQ(after["uptime"], 0.0);
    EXPECT_EQ(after["boots"], 2);
    EXPECT_GT(after["bootTime"]["sec"].get<std::int64_t>(), before["bootTime"]["sec"].get<std::int64_t>());
    EXPECT_EQ(after["bootTime"]["sec"], std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count());
    clock_.advance(2.0);
    // The "machine" request has to count from the same new boot as "power.state".
    EXPECT_EQ(ask({{"op", "machine"}})["uptime"], 2.0);
}

TEST_F(SystemPowerTest, SwitchesAndFaults) {
    // Setting one switch leaves the others as they were.
    EXPECT_EQ(ask({{"op", "power.set"}, {"settings", {{"registrationFails", true}}}})["displayWrangler"], true);
    // A failed registration is still a successful request; the failure shows as a root port of 0.
    // A missing display, by contrast, can be looked for but makes watching it a refusal.
    EXPECT_EQ(ask({{"op", "power.register"}})["rootPort"], 0);
    ask({{"op", "power.set"}, {"settings", {{"displayWrangler", false}}}});
    EXPECT_EQ(ask({{"op", "power.display.find"}})["present"], false);
    EXPECT_FALSE(tool_->request({{"op", "power.display.watch"}}));
    EXPECT_FALSE(tool_->request({{"op", "power.set"}, {"settings", {{"allowanceTimeout", -1}}}}));
    EXPECT_FALSE(tool_->request({{"op", "power.allow"}, {"registration", 4242}, {"argument", 1}}));
    EXPECT_FALSE(tool_->request({{"op", "power.allow"}, {"registration", "x"}}));
    auto profile = Machine::readProfile("laptop-14");
    // A string where a boolean belongs makes loading the profile throw, and the exception passes
    // out through with.
    profile["power"] = {{"displayWrangler", "yes"}};
    EXPECT_THROW(local_.with([&](Machine& m) { m.loadProfile(profile); }), RequestError);
}

}  // namespace
}  // namespace kelvory::simmac
