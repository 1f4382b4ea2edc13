/*
 * Tests the two power-setting calls bound from IOKit against a simulated Mac, including the ways
 * they can fail. set_ and copy_ work through a loader connected as pid 7002, while tool_ is a
 * second client, pid 900, that changes the same machine with "power.settings.set" requests. A
 * typical test sets a state or fault with the tool, makes the calls, and compares the status, the
 * copied property list and held(), which reads the machine directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/private/PowerManagementCalls.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/PowerSettings.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

const std::string kIOKit = "/System/Library/Frameworks/IOKit.framework/IOKit";
// The codes lie above the positive range of int32_t, hence the unsigned literal and the cast:
// 0xE00002C1 becomes -536870207.
constexpr std::int32_t kNotPrivileged = static_cast<std::int32_t>(0xE00002C1u);
constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0xE00002C2u);

// The two calls as the fan helper binds them: IOKit opened now and local, both names looked up.
class PowerManagementCallsTest : public ::testing::Test {
protected:
    explicit PowerManagementCallsTest(const json& powerSettings = nullptr) : local_(clock_) {
        auto profile = simmac::Machine::readProfile("laptop-14");
        // A given value replaces the profile's whole "powerSettings" entry; null leaves it as the
        // profile has it.
        if (!powerSettings.is_null()) profile["powerSettings"] = powerSettings;
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        loader_ = std::make_unique<DynamicLoader>(std::shared_ptr<simmac::MachineAccess>(local_.connect({.pid = 7002})));
        tool_ = local_.connect({.pid = 900});
        auto iokit = loader_->open(kIOKit, RTLD_NOW | RTLD_LOCAL);
        // gtest's ASSERT macros return from the enclosing function in a way a constructor does not
        // allow, so this check is an EXPECT.
        EXPECT_TRUE(iokit);
        set_ = setSystemPowerSettingEntry(*iokit->symbol("IOPMSetSystemPowerSetting"));
        copy_ = copySystemPowerSettingsEntry(*iokit->symbol("IOPMCopySystemPowerSettings"));
    }

    // A failed ASSERT leaves only this helper; the test that called it records the failure and
    // goes on.
    void tool(const json& request) { ASSERT_TRUE(tool_->request(request)) << request.dump(); }
    // Goes past the bound calls to the machine's own state, so a fault that distorts what copy_
    // returns does not distort this answer.
    bool held() {
        return local_.with([](simmac::Machine& m) { return m.powerSettings().sleepDisabled(); });
    }

    VirtualClock clock_;
    simmac::LocalMachine local_;
    std::unique_ptr<DynamicLoader> loader_;
    std::unique_ptr<simmac::MachineAccess> tool_;
    SetSystemPowerSetting set_;
    CopySystemPowerSettings copy_;
};

TEST_F(PowerManagementCallsTest, AWrittenSettingReadsBackAndSomethingOutsideCanTurnItOff) {
    auto before = copy_();
    // Two things can be absent: the copied value itself, and a dictionary inside it. Both are
    // checked before a key is read.
    ASSERT_TRUE(before && before->dictionary());
    EXPECT_EQ(before->dictionary()->boolean("SleepDisabled"), false);

    EXPECT_EQ(set_("SleepDisabled", PropertyList(true)), 0);
    EXPECT_TRUE(held());
    EXPECT_EQ(copy_()->dictionary()->boolean("SleepDisabled"), true);

    tool({{"op", "power.settings.set"}, {"SleepDisabled", false}});
    // The change came from the other client, so the binding may not answer from a value remembered
    // at the last set_.
    EXPECT_EQ(copy_()->dictionary()->boolean("SleepDisabled"), false);
}

TEST_F(PowerManagementCallsTest, SleepDisabledTakesOnlyABoolean) {
    // A number, a string and an empty array are refused alike: nothing is converted to a boolean,
    // and the setting stays off.
    for (const auto& value : {PropertyList(1), PropertyList("YES"), PropertyList(PropertyList::Array{})}) {
        EXPECT_EQ(set_("SleepDisabled", value), kBadArgument);
        EXPECT_FALSE(held());
    }
    EXPECT_EQ(set_("", PropertyList(true)), kBadArgument);
}

// Each fault as the two calls show it, after the caller asked for "on" with the setting off.
TEST_F(PowerManagementCallsTest, EachFaultShowsInTheCallsAsTheFanHelperMeetsIt) {
    // Status, real state and copied value are kept apart because a fault can make them disagree:
    // with "set-not-kept" the call returns 0 while the setting stays off.
    struct Case {
        json fault;
        std::int32_t setStatus;
        bool heldAfterSet;
        std::function<void(const std::optional<PropertyList>&)> copied;
    };
    // Builds a check for the copied value. nullopt means that the key must be absent, which
    // differs from present and false. expected is captured by value, since the returned lambda
    // outlives this call.
    const auto dictionaryWith = [](std::optional<PropertyList> expected) {
        return [expected](const std::optional<PropertyList>& copied) {
            ASSERT_TRUE(copied && copied->dictionary());
            const auto* value = copied->dictionary()->find("SleepDisabled");
            if (!expected) {
                EXPECT_EQ(value, nullptr);
                return;
            }
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, *expected);
        };
    };
    // "set-fails" without a status gives kNotPrivileged. A status is sent as a plain JSON number
    // and comes back as the same 32 bits, signed: 0xE00002BC returns as -536870212, and -1 stays
    // -1.
    const std::vector<Case> cases = {
        {{{"fault", "none"}}, 0, true, dictionaryWith(PropertyList(true))},
        {{{"fault", "set-fails"}}, kNotPrivileged, false, dictionaryWith(PropertyList(false))},
        {{{"fault", "set-fails"}, {"status", 0xE00002BC}}, static_cast<std::int32_t>(0xE00002BCu), false, dictionaryWith(PropertyList(false))},
        {{{"fault", "set-fails"}, {"status", -1}}, -1, false, dictionaryWith(PropertyList(false))},
        {{{"fault", "set-not-kept"}}, 0, false, dictionaryWith(PropertyList(false))},
        {{{"fault", "read-fails"}}, 0, true, [](const auto& copied) { EXPECT_FALSE(copied); }},
        {{{"fault", "key-missing"}}, 0, true, dictionaryWith(std::nullopt)},
        {{{"fault", "number"}}, 0, true, dictionaryWith(PropertyList(1))},
        {{{"fault", "not-dictionary"}}, 0, true, [](const auto& copied) {
             ASSERT_TRUE(copied);
             EXPECT_FALSE(copied->dictionary());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        // Clears what the last case left behind. The fault request below does not mention
        // SleepDisabled, so a setting still on from an earlier case would make held() true where
        // false is expected.
        tool({{"op", "power.settings.set"}, {"SleepDisabled", false}, {"fault", "none"}});
        auto request = c.fault;
        request["op"] = "power.settings.set";
        tool(request);
        EXPECT_EQ(set_("SleepDisabled", PropertyList(true)), c.setStatus);
        EXPECT_EQ(held(), c.heldAfterSet);
        c.copied(copy_());
    }
    // The number reads 0 while the setting is off.
    tool({{"op", "power.settings.set"}, {"SleepDisabled", false}, {"fault", "number"}});
    EXPECT_EQ(*copy_()->dictionary()->find("SleepDisabled"), PropertyList(0));
}

TEST_F(PowerManagementCallsTest, FaultsTheMacCannotHaveAreRefused) {
    // In order: an unknown fault name, a failure with the success status 0, a status given as
    // text, a status too large for 32 bits (1LL << 33 is 8589934592), and a number where a boolean
    // belongs.
    for (const auto& request : {json{{"fault", "sometimes"}}, json{{"fault", "set-fails"}, {"status", 0}},
                                json{{"fault", "set-fails"}, {"status", "0xE00002C1"}}, json{{"fault", "set-fails"}, {"status", 1LL << 33}},
                                json{{"SleepDisabled", 1}}}) {
        auto sent = request;
        sent["op"] = "power.settings.set";
        EXPECT_FALSE(tool_->request(sent)) << request.dump();
    }
    EXPECT_EQ(set_("SleepDisabled", PropertyList(true)), 0) << "a refused fault leaves the calls working";
}

class PowerManagementCallsFromProfileTest : public PowerManagementCallsTest {
protected:
    // The setting is on from the profile alone, before any set call or tool request.
    PowerManagementCallsFromProfileTest() : PowerManagementCallsTest({{"SleepDisabled", true}}) {}
};

TEST_F(PowerManagementCallsFromProfileTest, AProfileCanStartWithSleepDisabledOn) {
    EXPECT_EQ(copy_()->dictionary()->boolean("SleepDisabled"), true);
}

TEST(PowerManagementCallsWithoutMachine, CallsThatCannotReachTheMacFailInsteadOfPretending) {
    VirtualClock clock;
    simmac::LocalMachine local(clock);
    auto access = std::shared_ptr<simmac::MachineAccess>(local.connect({.pid = 7003}));
    DynamicLoader loader(access);
    auto iokit = loader.open(kIOKit);
    ASSERT_TRUE(iokit);
    auto set = setSystemPowerSettingEntry(*iokit->symbol("IOPMSetSystemPowerSetting"));
    auto copy = copySystemPowerSettingsEntry(*iokit->symbol("IOPMCopySystemPowerSettings"));
    // Both functions are already bound when their library disappears. The bindings stay, but each
    // later call has to fail, so a successful lookup does not promise a successful call.
    local.with([](simmac::Machine& m) { m.privateSymbols().setLibraryPresent(kIOKit, false); });
    // Only a nonzero status is required here; the exact code is left open.
    EXPECT_NE(set("SleepDisabled", PropertyList(true)), 0);
    EXPECT_FALSE(copy());
}

}  // namespace
}  // namespace kelvory
