// The helper's fan core over the simulated Mac's SMC, with the power watcher in front of it:
// what state the fans are in when the Mac actually goes to sleep, and when they come back.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-control/FanHelperCore.hpp"
#include "fan-helper/power/SystemPowerWatcher.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/SystemPower.hpp"
#include "simmac/smc/SMCDevice.hpp"
#include "simmac/smc/SMCDeviceRequests.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SMCWriter.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// A power request from `hand` travels through the simulated Mac to the watcher, from its hooks to
// the engine queue and the core, and ends as writes to the simulated SMC. The watcher is declared
// after iokit, the engine and the core, so it is torn down while they still exist.
class SleepWithFansTest : public ::testing::Test {
protected:
    SleepWithFansTest() : local(dispatch.clock()) {
        smc = std::make_shared<simmac::SMCDevice>(simmac::SMCDeviceConfiguration::named("laptop-14").value(), &dispatch.clock());
        local.with([&](simmac::Machine& m) {
            m.loadProfile(simmac::Machine::readProfile("laptop-14"));
            // The machine offers its requests to this handler. An operation that isn't for the SMC
            // leaves `handled` false, and the empty result says so; a failed SMC request is thrown
            // as an error instead.
            m.addRequestHandler([device = smc](const simmac::ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
                bool handled = false;
                auto reply = simmac::handleSMCRequest(*device, op, request, handled);
                if (!handled) return std::nullopt;
                if (!reply) throw simmac::RequestError(reply.error());
                return *reply;
            });
            // The machine keeps this snapshot with its record of the last sleep, so the test can
            // read the fan state of that moment later on.
            m.power().addSnapshot("smc", [device = smc] { return simmac::smcStateJSON(*device); });
        });
        hand = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        helper = local.connect({.pid = 77, .executablePath = "/Library/PrivilegedHelperTools/KelvoryFanHelper", .name = "KelvoryFanHelper"});
        auto connection = SMCConnection::open(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(helper)));
        writer = std::make_unique<SMCWriter>(connection.value());
        fanWriter = std::make_unique<FanWriter>(*writer);
        keeper = std::make_unique<FanKeeper>(*fanWriter, nullptr, [] { return WallTime{}; });
        core = std::make_unique<FanHelperCore>(*keeper);
        core->record = [this](const std::string& line) { lines.push_back(line); };
        engine = dispatch.makeSerialQueue("com.pomerind.kelvory.fanhelper.engine");

        // As the helper process wires it: the sleep hook waits for the engine's give-back.
        iokit = std::make_unique<IOPowerManagement>(helper);
        // Sleep is allowed as soon as the first hook returns, so it uses sync: with async the Mac
        // could sleep while the fan was still in manual mode. Nothing waits for the two wake
        // hooks, so they only post their work.
        watcher = std::make_unique<SystemPowerWatcher>(
            *iokit, [this] { engine->sync([this] { core->willSleep(uptime()); }); },
            [this] { engine->async([this] { core->poweredOn(); }); },
            [this] { engine->async([this] { core->fullWake("the display powered on", uptime()); }); });
        watcher->registerForSystemPower(dispatch.mainQueue());
        watcher->watchDisplay(dispatch.mainQueue());
    }

    double uptime() const { return toSeconds(dispatch.clock().uptime()); }
    // A failed assertion leaves only this helper, not the test that called it. Running to idle
    // lets the power messages and the work their hooks post finish first.
    void ask(const json& request) {
        ASSERT_TRUE(hand->request(request));
        dispatch.runUntilIdle();
    }
    // The engine's periodic step, as long as the core has work.
    bool runEngineUntil(const std::function<bool()>& done, double limit = 30) {
        // The limit is in virtual seconds: 5 allows 20 steps of 0.25 s. The check after the loop
        // catches a change made by the last step.
        for (double waited = 0; waited < limit; waited += 0.25) {
            if (done()) return true;
            engine->sync([this] { core->tick(uptime()); });
            dispatch.fastForwardBy(0.25);
        }
        return done();
    }
    json fan0(const json& smcState) { return smcState["fans"][0]; }
    json fan0Now() { return fan0(simmac::smcStateJSON(*smc)); }

    TestDispatch dispatch;
    simmac::LocalMachine local;
    std::shared_ptr<simmac::SMCDevice> smc;
    std::unique_ptr<simmac::MachineAccess> hand;
    std::shared_ptr<simmac::MachineAccess> helper;
    std::unique_ptr<SMCWriter> writer;
    std::unique_ptr<FanWriter> fanWriter;
    std::unique_ptr<FanKeeper> keeper;
    std::unique_ptr<FanHelperCore> core;
    DispatchQueuePtr engine;
    std::unique_ptr<IOPowerManagement> iokit;
    std::unique_ptr<SystemPowerWatcher> watcher;
    std::vector<std::string> lines;
};

TEST_F(SleepWithFansTest, FansGoBackBeforeSleepAndReturnOnlyOnAFullWake) {
    core->clientConnected(7);
    // An accepted request returns no error, but the fan isn't manual yet; the ticks on the next
    // line carry the change through.
    ASSERT_FALSE(engine->sync([this] { return core->setSpeed(0, 3000, uptime(), 7); }));
    ASSERT_TRUE(runEngineUntil([&] { return fan0Now()["manual"].get<bool>(); })) << ::testing::PrintToString(lines);

    ask({{"op", "power.sleep"}});
    const auto asleep = hand->request({{"op", "power.state"}}).value();
    ASSERT_EQ(asleep["phase"], "asleep");
    // Uses the snapshot taken at sleep, because the fan's present state would look just as good if
    // it had been given back too late.
    const auto atSleep = fan0(asleep["lastSleep"]["snapshots"]["smc"]);
    EXPECT_FALSE(atSleep["manual"].get<bool>()) << "the fan was still ours when the Mac went to sleep";
    EXPECT_EQ(atSleep["mode"], 0);

    dispatch.virtualClock().sleepFor(600.0);
    // A dark wake powers the system on but not the display, so the full-wake hook doesn't run.
    ask({{"op", "power.wake"}, {"dark", true}});
    EXPECT_FALSE(fan0Now()["manual"].get<bool>()) << "a dark wake waits for the display";
    // Ticks alone must not take the fan back either, so the engine runs for 5 s with no change
    // expected.
    EXPECT_FALSE(runEngineUntil([&] { return fan0Now()["manual"].get<bool>(); }, 5));

    // Now the display powers on too, and its message leads to fullWake. The core still remembers
    // 3000 rpm and applies it again without a new request from the client.
    ask({{"op", "power.wake"}});
    EXPECT_THAT(lines, ::testing::Contains("full wake (the display powered on): re-applying fan 0 at 3000 rpm"));
    EXPECT_TRUE(runEngineUntil([&] { return fan0Now()["manual"].get<bool>(); })) << ::testing::PrintToString(lines);
    EXPECT_EQ(fan0Now()["target"], 3000);
}

}  // namespace
}  // namespace kelvory
