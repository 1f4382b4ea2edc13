/*
 * Tests how a device configuration is read from and written to JSON. One test sends the ready-made
 * configurations through both directions, one reads a section and checks the resulting fields, and
 * one feeds in faulty sections and compares the error text. They use only the configuration type,
 * without a device.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simmac/smc/SMCDeviceConfiguration.hpp"

namespace kelvory::simmac {
namespace {

using Config = SMCDeviceConfiguration;
using nlohmann::json;

// Both sides are compared as JSON, so a newly added field is covered only once toJSON writes it.
TEST(SMCDeviceConfiguration, ReadyMadeConfigurationsSurviveTheirJSON) {
    for (const char* name : {"laptop-14", "desktop", "intel-laptop"}) {
        auto config = Config::named(name);
        ASSERT_TRUE(config) << name;
        auto again = Config::fromJSON(config->toJSON());
        // The error is streamed only when the assertion fails, which is the only case in which
        // there is one to read.
        ASSERT_TRUE(again) << name << ": " << again.error();
        EXPECT_EQ(again->toJSON(), config->toJSON()) << name;
    }
    // An unknown name gives an empty optional, not some default machine.
    EXPECT_FALSE(Config::named("laptop-16"));
}

// The section leaves some fields out on purpose: “unlockKey” must follow from the takeover, and
// “fullCelsius” must keep its default although “automatic” is present.
TEST(SMCDeviceConfiguration, ReadsTheProfileSection) {
    auto config = Config::fromJSON(json::parse(R"({
        "fans": [{"min": 1200, "max": 5800}, {"min": 1300, "max": 6200, "ratio": 1.08, "type": "fpe2",
                  "targetKey": false, "reportedLimits": [0, 0]}],
        "fanCount": 12,
        "manualTakeover": {"afterUnlockSeconds": 3},
        "unlockCleared": "fansReturn",
        "lowercaseModeKey": true,
        "wishKeys": ["mxF0"],
        "temperatureKeys": [{"key": "Tp01", "idle": 45, "full": 97}, {"key": "TB0T", "type": "sp78", "control": false}],
        "automatic": {"startCelsius": 55},
        "load": 0.5
    })"));
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->fans.size(), 2u);
    EXPECT_EQ(config->fans[1].speedType, SMCDataType::fpe2);
    EXPECT_FALSE(config->fans[1].hasTargetKey);
    // A reported limit of 0 is a real value and must not be mistaken for an absent one.
    EXPECT_EQ(config->fans[1].reportedMaximum, 0);
    EXPECT_EQ(config->fans[1].ratio, 1.08);
    // The claimed count differs from the two fans listed, and reading must neither refuse nor
    // adjust it.
    EXPECT_EQ(config->fanCount, 12);
    EXPECT_EQ(config->takeover, Config::Takeover::afterUnlock);
    EXPECT_EQ(config->unlockSeconds, 3);
    EXPECT_TRUE(config->unlockKey) << "a takeover after unlocking implies the unlock key";
    EXPECT_EQ(config->unlockCleared, Config::UnlockCleared::fansReturn);
    EXPECT_EQ(config->wishKeys, std::vector<SMCKey>{SMCKey("mxF0")});
    ASSERT_EQ(config->temperatureKeys.size(), 2u);
    EXPECT_EQ(config->temperatureKeys[1].type, SMCDataType::sp78);
    EXPECT_FALSE(config->temperatureKeys[1].control);
    EXPECT_EQ(config->automaticStartCelsius, 55);
    // Not in the section above, so this is the default from the struct.
    EXPECT_EQ(config->automaticFullCelsius, 95);
    EXPECT_EQ(config->load, 0.5);
}

// Messages are compared word for word, so rewording one in fromJSON means changing its row here.
TEST(SMCDeviceConfiguration, RefusesBadSectionsWithTheFieldAtFault) {
    struct Row {
        const char* json;
        const char* message;
    };
    // Each row is valid JSON with a single fault, so the expected message doesn't depend on the
    // order in which fields are checked. The row with eleven fans is one above the limit of 10,
    // and 1e300 is a number far too large for an int, which has to be refused rather than
    // converted.
    const Row rows[] = {
        {R"([])", "smc: the section must be an object"},
        {R"({"fans": [{"min": 1200}]})", "smc: “fans[0]” needs “min” and “max”"},
        {R"({"fans": [{"min": 5000, "max": 1000}]})",
         "smc: “fans[0]” needs 0 ≤ min ≤ max (use “reportedLimits” for a fan whose keys lie)"},
        {R"({"fans": [{"min": 1, "max": 2, "type": "ui8"}]})", "smc: “fans[0].type” must be one of flt, fpe2"},
        {R"({"fans": [{"min": 1, "max": 2, "ratio": 0}]})", "smc: “fans[0].ratio” must be above 0"},
        {R"({"fans": [{"min": 1, "max": 2}, {"min": 1, "max": 2}, {"min": 1, "max": 2}, {"min": 1, "max": 2},
                      {"min": 1, "max": 2}, {"min": 1, "max": 2}, {"min": 1, "max": 2}, {"min": 1, "max": 2},
                      {"min": 1, "max": 2}, {"min": 1, "max": 2}, {"min": 1, "max": 2}]})",
         "smc: “fans” holds at most 10 fans (use “fanCount” to claim more)"},
        {R"({"fanCount": 1e300})", "smc: “fanCount” must be a whole number from 0 to 255"},
        {R"({"manualTakeover": "sometimes"})",
         "smc: “manualTakeover” must be \"immediate\", \"never\" or {\"afterUnlockSeconds\": seconds}"},
        {R"({"manualTakeover": {"afterUnlockSeconds": -1}})",
         "smc: “manualTakeover” must be \"immediate\", \"never\" or {\"afterUnlockSeconds\": seconds}"},
        {R"({"manualTakeover": {"afterUnlockSeconds": 3}, "unlockKey": false})",
         "smc: a takeover after unlocking needs “unlockKey”"},
        {R"({"wishKeys": ["mxF"]})", "smc: “wishKeys[0]” must be four printable ASCII characters"},
        {R"({"temperatureKeys": [{"key": "F0Ac"}]})", "smc: “temperatureKeys[0].key” must be a temperature key (T…)"},
        {R"({"temperatureKeys": [{"idle": 3}]})", "smc: “temperatureKeys[0]” needs a “key”"},
        {R"({"automatic": {"startCelsius": 90, "fullCelsius": 60}})",
         "smc: “automatic.fullCelsius” must lie above “startCelsius”"},
        {R"({"load": 2})", "smc: “load” must lie in 0…1"},
        {R"({"load": "high"})", "smc: “load” must be a finite number"},
        {R"({"lowercaseModeKey": 1})", "smc: “lowercaseModeKey” must be true or false"},
        {R"({"rampRPMPerSecond": 0})", "smc: “rampRPMPerSecond” must be above 0"},
    };
    for (const Row& row : rows) {
        auto config = Config::fromJSON(json::parse(row.json));
        // Has to be an ASSERT: calling error() on a configuration that was accepted would be
        // undefined behaviour. It also ends the test at that row, whereas a wrong message lets the
        // remaining rows run.
        ASSERT_FALSE(config) << row.json;
        EXPECT_EQ(config.error(), row.message) << row.json;
    }
}

}  // namespace
}  // namespace kelvory::simmac
