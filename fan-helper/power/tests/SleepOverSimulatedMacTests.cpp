// The sleep service as the helper builds it, over the simulated Mac's "SleepDisabled" and its
// two power-management calls, in virtual time.
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-control/SleepDisableRecordStore.hpp"
#include "fan-control/tests/TempFolder.hpp"
#include "fan-helper/power/IOKitSleepSetting.hpp"
#include "fan-helper/power/SleepDisableService.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/iokit/SimulatedHost.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;
using nlohmann::json;
using State = SleepDisableState;
using ::testing::HasSubstr;

constexpr const char* kApp = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Two connections reach one simulated Mac: the helper's, which the service's calls go through, and
// `hand`, which stands for everything outside Kelvory. The folder and the machine outlive the
// service, so calling connectHelper again acts as a restart of the helper that finds the old
// record and setting.
class SleepOverSimulatedMacTest : public ::testing::Test {
protected:
    // The profile has to be loaded before connectHelper runs, because that is where the power
    // calls are looked up. Null keeps the profile's own list of private symbols.
    explicit SleepOverSimulatedMacTest(json privateSymbols = nullptr) : local(dispatch.clock()) {
        local.with([&](simmac::Machine& m) {
            auto profile = simmac::Machine::readProfile("laptop-14");
            if (!privateSymbols.is_null()) profile["privateSymbols"] = privateSymbols;
            m.loadProfile(profile);
        });
        hand = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        connectHelper();
    }

    // A new helper process: its own connection, loader and service over the same folders.
    void connectHelper() {
        // The old service goes first, so two of them never work on the same record.
        service.reset();
        helper = local.connect({.pid = 77, .executablePath = "/Library/PrivilegedHelperTools/KelvoryFanHelper", .name = "KelvoryFanHelper"});
        DynamicLoader loader(helper);
        SleepDisableService::Parts parts;
        parts.setting = IOKitSleepSetting::open(loader);
        parts.store = std::make_shared<FileSleepDisableRecordStore>(temp / "Kelvory", "sleep-helper-state.json", ::geteuid());
        parts.events = std::make_shared<FanEventLog>(temp / "Logs", "fan-helper.log", 524288, ::geteuid(),
                                                     [this] { return dispatch.clock().now(); });
        // The lambda owns a share of the connection, so the boot time can still be read if
        // `helper` is reset or replaced while the service lives.
        parts.bootTime = [machine = helper] { return readBootTime(machine.get()); };
        service = SleepDisableService::make(dispatch, std::move(parts));
        service->start();
        dispatch.runUntilIdle();
    }

    // A missing or unreadable answer becomes a default reply instead of failing here, so it is up
    // to the caller's checks to notice it.
    SleepDisableReply heartbeat(bool on, std::uint64_t client = 1) {
        std::optional<std::string> answer;
        service->setSleepDisabled(SleepDisableRequest::encode(5, on, kApp), client, [&](std::string data) { answer = data; });
        dispatch.runUntilIdle();
        return SleepDisableReply::decode(answer.value_or("")).value_or(SleepDisableReply{});
    }
    // Asks the machine through `hand` rather than the service, so it shows what the Mac holds and
    // not what the helper believes.
    bool sleepDisabled() { return hand->request({{"op", "power.settings"}}).value()["settings"]["SleepDisabled"].get<bool>(); }
    // Changes the setting as another program would. A "fault" field instead makes the simulated
    // power calls misbehave until it is set to "none".
    void setOutside(const json& fields) {
        json request = fields;
        request["op"] = "power.settings.set";
        ASSERT_TRUE(hand->request(request));
    }
    std::string eventLog() const { return readFile(temp / "Logs/fan-helper.log"); }

    TempFolder temp;
    TestDispatch dispatch;
    simmac::LocalMachine local;
    std::unique_ptr<simmac::MachineAccess> hand;
    std::shared_ptr<simmac::MachineAccess> helper;
    std::shared_ptr<SleepDisableService> service;
};

TEST_F(SleepOverSimulatedMacTest, HeartbeatsEveryThreeSecondsHoldItAndItLapsesTenSecondsAfterTheLast) {
    for (int beat = 0; beat < 5; ++beat) {
        EXPECT_EQ(heartbeat(true).state, State::disabledByKelvory);
        EXPECT_TRUE(sleepDisabled());
        dispatch.fastForwardBy(3);
    }
    // The beats came at 0, 3, 6, 9 and 12 s and the clock stands at 15 s. The wish runs to 22 s,
    // so it still holds at 21.5 s and is gone at 22.5 s.
    dispatch.fastForwardBy(6.5);
    EXPECT_TRUE(sleepDisabled());
    dispatch.fastForwardBy(1);
    EXPECT_FALSE(sleepDisabled());
    EXPECT_FALSE(exists(temp / "Kelvory/sleep-helper-state.json"));
}

TEST_F(SleepOverSimulatedMacTest, SetElsewhereAndTurnedOffElsewhere) {
    setOutside({{"SleepDisabled", true}});
    // The setting was already on before the first request, so it isn't Kelvory's: an on request
    // doesn't claim it, and the off request after it doesn't clear it.
    EXPECT_EQ(heartbeat(true).state, State::disabledElsewhere);
    EXPECT_EQ(heartbeat(false).state, State::disabledElsewhere);
    EXPECT_TRUE(sleepDisabled());
    setOutside({{"SleepDisabled", false}});

    EXPECT_EQ(heartbeat(true).state, State::disabledByKelvory);
    // This time it is turned off while Kelvory holds it. The outside choice wins, and later
    // heartbeats keep reporting that instead of switching the setting back on every 3 s.
    setOutside({{"SleepDisabled", false}});
    EXPECT_EQ(heartbeat(true).state, State::turnedOffElsewhere);
    dispatch.fastForwardBy(3);
    EXPECT_EQ(heartbeat(true).state, State::turnedOffElsewhere);
    EXPECT_FALSE(sleepDisabled());
}

TEST_F(SleepOverSimulatedMacTest, EachFaultOfTheTwoCallsGetsItsAnswer) {
    // A refused write is reported with its status. A write that claims success is checked by
    // reading back, so a value that wasn't kept and a key that is missing give the same error.
    // When the read itself fails the state is unknown, and a number in place of the boolean still
    // counts as on.
    struct Case {
        json fault;
        State state;
        std::optional<std::string> error;
    } cases[] = {
        {{{"fault", "set-fails"}, {"status", 0xE00002C1u}}, State::sleepAllowed,
         "macOS refused to disable sleep: IOPMSetSystemPowerSetting returned 0xE00002C1"},
        {{{"fault", "set-not-kept"}}, State::sleepAllowed, "macOS didn't keep sleep disabled."},
        {{{"fault", "key-missing"}}, State::sleepAllowed, "macOS didn't keep sleep disabled."},
        {{{"fault", "read-fails"}}, State::unknown, "Can't read the sleep setting: IOPMCopySystemPowerSettings returned nothing"},
        {{{"fault", "not-dictionary"}}, State::unknown, "Can't read the sleep setting: IOPMCopySystemPowerSettings returned nothing"},
        {{{"fault", "number"}}, State::disabledByKelvory, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        setOutside(c.fault);
        auto reply = heartbeat(true);
        EXPECT_EQ(reply.state, c.state);
        EXPECT_EQ(reply.error, c.error);
        // Removes the fault and withdraws the wish, so that the next case starts with sleep
        // allowed.
        setOutside({{"fault", "none"}});
        heartbeat(false);
        EXPECT_FALSE(sleepDisabled());
    }
}

TEST_F(SleepOverSimulatedMacTest, AKilledHelpersSettingIsClearedAtTheNextStartNamingTheReboot) {
    heartbeat(true);
    ASSERT_TRUE(sleepDisabled());
    // kill -9 and a restart of the Mac: the setting outlives both, the record says whose it is.
    service.reset();
    helper.reset();
    // Time passes before the reboot so that the boot time found at the next start is later than
    // the one that held when the record was written. That difference is what adds "set before the
    // last boot" to the line.
    dispatch.fastForwardBy(60);
    ASSERT_TRUE(hand->request({{"op", "power.reboot"}}));
    EXPECT_TRUE(sleepDisabled());
    // No client has sent the new helper anything, so it is the start-up work alone that clears the
    // setting.
    connectHelper();
    EXPECT_FALSE(sleepDisabled());
    EXPECT_THAT(eventLog(), HasSubstr("sleep: SleepDisabled off (start: the record says an earlier helper set it, set "
                                      "before the last boot)\n"));
}

class WithoutThePowerSettingCalls : public SleepOverSimulatedMacTest {
protected:
    // Hides both symbols from the loader, so the setting is opened without a read or a write
    // function.
    WithoutThePowerSettingCalls() : SleepOverSimulatedMacTest({{"withoutSymbols", {"IOPMCopySystemPowerSettings", "IOPMSetSystemPowerSetting"}}}) {}
};

TEST_F(WithoutThePowerSettingCalls, EveryRequestAnswersUnknown) {
    auto reply = heartbeat(true);
    EXPECT_EQ(reply.state, State::unknown);
    EXPECT_EQ(reply.error, "Can't read the sleep setting: IOPMCopySystemPowerSettings isn't available");
    // This line was written when the fixture's constructor started the service. An unreadable
    // setting doesn't stop the start, and the service goes on to answer requests.
    EXPECT_THAT(eventLog(), HasSubstr("sleep: start: no record; SleepDisabled reads unreadable\n"));
}

}  // namespace
}  // namespace kelvory
