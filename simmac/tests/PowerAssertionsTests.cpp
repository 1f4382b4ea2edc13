/*
 * Checks which process holds which power assertion, when an assertion ends and which kinds of
 * sleep it stops. Each test has a machine of its own on a VirtualClock, so a timeout runs out only
 * when the test moves the clock. Two processes are connected to that one machine: create() makes
 * an assertion for either of them, and byProcess() reads the table back, keyed by the pid as text.
 * Dropping a connection ends the assertions of its process.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

class PowerAssertionsTest : public ::testing::Test {
protected:
    PowerAssertionsTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        app_ = local_.connect({.pid = 700, .executablePath = "/Applications/App", .name = "App"});
        other_ = local_.connect({.pid = 701, .executablePath = "/Applications/Other", .name = "Other"});
    }

    // Covers refused requests only. An operation that was understood but failed still has a reply,
    // with a "status" other than 0 that the test has to look at itself.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    // A timeout of 0 means none: the assertion then stays until it is released or its process
    // ends, and is listed without a time left.
    json create(MachineAccess& access, const std::string& name, double timeout = 0) {
        return ask(access, {{"op", "power.assertion.create"}, {"type", "PreventUserIdleSystemSleep"}, {"name", name},
                            {"details", "Until 18:30"}, {"timeout", timeout}, {"timeoutAction", "TimeoutActionRelease"}});
    }
    json byProcess() { return ask(*app_, {{"op", "power.assertions.byProcess"}})["assertions"]; }

    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> app_;
    std::unique_ptr<MachineAccess> other_;
};

TEST_F(PowerAssertionsTest, AssertionsAreKeptPerProcessAndReleasedByTheirOwnerOrTheirEnd) {
    const auto first = create(*app_, "One")["assertion"];
    create(*app_, "Two");
    const auto others = create(*other_, "Three")["assertion"];
    auto listed = byProcess();
    ASSERT_EQ(listed["700"].size(), 2u);
    EXPECT_EQ(listed["700"][0]["AssertName"], "One");
    EXPECT_EQ(listed["700"][0]["AssertType"], "PreventUserIdleSystemSleep");
    EXPECT_EQ(listed["700"][0]["Details"], "Until 18:30");
    EXPECT_TRUE(listed["700"][0]["GlobalUniqueID"].is_number());
    EXPECT_FALSE(listed["700"][0].contains("AssertTimeoutTimeLeft"));

    // Another process cannot release it; the owner can, once.
    EXPECT_NE(ask(*other_, {{"op", "power.assertion.release"}, {"assertion", first}})["status"], 0);
    EXPECT_EQ(ask(*app_, {{"op", "power.assertion.release"}, {"assertion", first}})["status"], 0);
    // The number is used up by the first release, so a second one gets an error status even from
    // the owner.
    EXPECT_NE(ask(*app_, {{"op", "power.assertion.release"}, {"assertion", first}})["status"], 0);

    // Ends the second process with its assertion still held. Its pid disappears from the table
    // altogether instead of keeping an empty list, and "Two" is what remains under 700.
    other_.reset();
    listed = byProcess();
    EXPECT_FALSE(listed.contains("701")) << listed.dump();
    EXPECT_EQ(listed["700"].size(), 1u);
    (void)others;
}

TEST_F(PowerAssertionsTest, ATimeOutReleasesOnTheMachinesClock) {
    create(*app_, "Timed", 120);
    clock_.advance(100.0);
    // 120 seconds less the 100 that have passed leaves 20. Moving on by exactly those 20 is enough
    // to end the assertion.
    EXPECT_EQ(byProcess()["700"][0]["AssertTimeoutTimeLeft"], 20);
    clock_.advance(20.0);
    EXPECT_TRUE(byProcess().empty());
}

TEST_F(PowerAssertionsTest, CreationFailsWhenSwitchedAndForAnUnknownType) {
    // The constant does not fit a signed 32-bit integer, so it is cast to the negative number with
    // the same bits, as the status is compared. The fault stays on until it is set to 0.
    ask(*app_, {{"op", "power.assertion.fault"}, {"createFails", static_cast<std::int32_t>(0xE00002BDu)}});
    EXPECT_EQ(create(*app_, "X")["status"], static_cast<std::int32_t>(0xE00002BDu));
    ask(*app_, {{"op", "power.assertion.fault"}, {"createFails", 0}});
    // An unknown type name gets a reply with an error status, while a type that is not text is
    // refused as a request. Neither leaves an assertion behind.
    EXPECT_NE(ask(*app_, {{"op", "power.assertion.create"}, {"type", "StayUp"}, {"name", "X"}})["status"], 0);
    EXPECT_FALSE(app_->request({{"op", "power.assertion.create"}, {"type", 3}, {"name", "X"}}).has_value());
    EXPECT_TRUE(byProcess().empty());
}

TEST_F(PowerAssertionsTest, AnAssertionPreventsIdleSleepButNotTheLid) {
    create(*app_, "Awake");
    auto idle = ask(*app_, {{"op", "power.sleep"}, {"idle", true}});
    EXPECT_EQ(idle["preventedByAssertion"], true);
    EXPECT_FALSE(local_.with([](Machine& m) { return m.asleep(); }));

    // The assertion is still held here, and closing the lid puts the machine to sleep all the
    // same. Only the SleepDisabled setting further down keeps it awake with the lid closed.
    auto lid = ask(*app_, {{"op", "power.lid"}, {"state", "closed"}});
    EXPECT_EQ(lid["slept"], true);
    ask(*app_, {{"op", "power.lid"}, {"state", "open"}});

    ask(*app_, {{"op", "power.settings.set"}, {"SleepDisabled", true}});
    lid = ask(*app_, {{"op", "power.lid"}, {"state", "closed"}});
    EXPECT_EQ(lid["slept"], false);
}

TEST_F(PowerAssertionsTest, PowerSourcesChangeWithTheAdapterAndBattery) {
    EXPECT_EQ(ask(*app_, {{"op", "power.sources"}})["providingType"], "AC Power");
    auto sources = ask(*app_, {{"op", "power.sources.set"}, {"adapter", false}, {"battery", {{"current", 29}, {"max", 50}}}});
    EXPECT_EQ(sources["providingType"], "Battery Power");
    EXPECT_EQ(sources["sources"][0]["Type"], "InternalBattery");
    // The capacity is reported as it was set, 29 of 50, and not turned into a percentage, which
    // would be 58.
    EXPECT_EQ(sources["sources"][0]["Current Capacity"], 29);
    EXPECT_FALSE(app_->request({{"op", "power.sources.set"}, {"adapter", "yes"}}).has_value());
}

}  // namespace
}  // namespace kelvory::simmac
