/*
 * Checks the sleep setting over injected read and write functions, so the Mac's own setting is not
 * touched. What the read function returns is turned into a boolean or an error, and a failing
 * write status ends up in the error text. The last test leaves both functions out and follows the
 * resulting error through the keeper into its reply.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fan-helper/client/SleepDisableKeeper.hpp"
#include "fan-helper/client/tests/SleepFakes.hpp"
#include "fan-helper/power/IOKitSleepSetting.hpp"

namespace kelvory {
namespace {

// The neighbouring key holds 1, so a read that took the wrong entry would give true in the cases
// that expect false.
PropertyList settingsWith(PropertyList value) {
    PropertyList::Dictionary settings;
    settings.set("Standby Enabled", PropertyList(std::int64_t{1}));
    settings.set("SleepDisabled", std::move(value));
    return PropertyList(std::move(settings));
}

// A dictionary always gives an answer: 1.0 reads as true, while 2, 0.5, a text or a missing key
// read as false. Only a result that is no dictionary, or no result, is an error.
TEST(IOKitSleepSetting, ReadsOnlyABooleanOrAnExactZeroOrOne) {
    struct Case {
        const char* name;
        std::optional<PropertyList> settings;
        std::expected<bool, SleepSettingFailure> expected;
    } cases[] = {
        {"true", settingsWith(PropertyList(true)), true},
        {"false", settingsWith(PropertyList(false)), false},
        {"one", settingsWith(PropertyList(std::int64_t{1})), true},
        {"zero", settingsWith(PropertyList(std::int64_t{0})), false},
        {"one as a real", settingsWith(PropertyList(1.0)), true},
        {"two", settingsWith(PropertyList(std::int64_t{2})), false},
        {"a half", settingsWith(PropertyList(0.5)), false},
        {"a text", settingsWith(PropertyList("yes")), false},
        {"no key", PropertyList(PropertyList::Dictionary{}), false},
        {"not a dictionary", PropertyList(std::int64_t{1}), std::unexpected(SleepSettingFailure{"IOPMCopySystemPowerSettings returned nothing"})},
        {"nothing", std::nullopt, std::unexpected(SleepSettingFailure{"IOPMCopySystemPowerSettings returned nothing"})},
    };
    for (const auto& c : cases) {
        IOKitSleepSetting setting(std::nullopt, [&] { return c.settings; });
        EXPECT_EQ(setting.readSleepDisabled(), c.expected) << c.name;
    }
}

TEST(IOKitSleepSetting, WritesTheBooleanAndNamesAFailingResult) {
    std::vector<std::pair<std::string, PropertyList>> written;
    // The write function captures this by reference, so changing it later alters what the same
    // setting object gets back.
    std::int32_t result = 0;
    IOKitSleepSetting setting(
        [&](const std::string& key, const PropertyList& value) {
            written.emplace_back(key, value);
            return result;
        },
        std::nullopt);
    EXPECT_TRUE(setting.setSleepDisabled(true));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, "SleepDisabled");
    EXPECT_EQ(written[0].second, PropertyList(true));
    // The status is printed as unsigned, zero-padded hex: 1 becomes 0x00000001, and the negative
    // value keeps its bit pattern.
    for (auto [code, text] : {std::pair<std::int32_t, const char*>{static_cast<std::int32_t>(0xE00002C1u), "0xE00002C1"},
                              {1, "0x00000001"}}) {
        result = code;
        EXPECT_EQ(setting.setSleepDisabled(false).error().description, std::string("IOPMSetSystemPowerSetting returned ") + text);
    }
}

TEST(IOKitSleepSetting, WithoutTheCallsTheKeeperAnswersUnknown) {
    auto setting = std::make_shared<IOKitSleepSetting>(std::nullopt, std::nullopt);
    EXPECT_EQ(setting->setSleepDisabled(true).error().description, "IOPMSetSystemPowerSetting isn't available");
    // The request is to turn the setting on, yet the reply names the failed read, not the missing
    // write call.
    SleepDisableKeeper keeper(setting, std::make_shared<testing::FakeSleepStore>());
    auto reply = keeper.handle(true, "app", 1, 0);
    EXPECT_EQ(reply.state, SleepDisableState::unknown);
    EXPECT_EQ(reply.error, "Can't read the sleep setting: IOPMCopySystemPowerSettings isn't available");
}

}  // namespace
}  // namespace kelvory
