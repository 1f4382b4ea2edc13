/*
 * Checks how stored fan settings are decoded and written. Decoding never fails as a whole: an
 * unreadable part takes its default while the others are kept. Saving and loading go through an
 * in-memory defaults store, so a record can be compared with what was saved.
 */
#include <gtest/gtest.h>

#include "fans/FanSettings.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

TEST(FanSettingsStore, EachKeyFallsBackOnItsOwn) {
    // The expected values reset the selection because a JSON object without that key reads as
    // having none. Only text that isn't an object gives the plain defaults, selection included.
    FanSettings fahrenheitOnly;
    fahrenheitOnly.unit = TemperatureUnit::fahrenheit;
    fahrenheitOnly.selection.reset();
    // A complete menuBar object may leave out sensorID, which reads as no sensor. When twoLines
    // and fanIndex are missing, as in the case after it, the whole menuBar takes its default.
    FanSettings noSensor;
    noSensor.selection.reset();
    noSensor.menuBar.sensorID.reset();
    noSensor.menuBar.enabled = true;
    // The unknown unit falls back alone, and preciseTemperature beside it is still read.
    FanSettings badUnitPrecise;
    badUnitPrecise.selection.reset();
    badUnitPrecise.preciseTemperature = true;
    FanSettings limitKept;
    limitKept.selection.reset();
    limitKept.configuration = FanConfiguration::limit(3000);

    struct Case {
        const char* document;
        FanSettings expected;
    };
    const Case cases[] = {
        {"not json", FanSettings{}},
        {"[1,2]", FanSettings{}},
        {R"({"unit":"fahrenheit"})", fahrenheitOnly},
        {R"({"unit":"kelvin","preciseTemperature":true})", badUnitPrecise},
        {R"({"menuBar":{"enabled":true,"twoLines":false,"fanIndex":0}})", noSensor},
        {R"({"menuBar":{"enabled":true,"sensorID":"gpu.hottest"}})", [] {
             FanSettings s;
             s.selection.reset();
             return s;
         }()},
        // One unreadable preset empties the library; the configuration still reads.
        {R"({"configuration":{"modes":{},"limitRPM":3000},"library":{"presets":[{"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","configuration":{"modes":{}}}]}})",
         limitKept},
        // A configuration with one unreadable mode falls back to automatic as a whole.
        {R"({"configuration":{"modes":{"0":{"constant":{"rpm":2000}},"1":{"fast":{}}}}})", [] {
             FanSettings s;
             s.selection.reset();
             return s;
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(FanSettingsStore::decode(c.document), c.expected) << c.document;
}

TEST(FanSettingsStore, ARecordReadsBackAsSavedAndNoDocumentIsTheDefault) {
    auto defaults = UserDefaults::inMemory();
    FanSettingsStore store(defaults.get());
    EXPECT_EQ(store.load(), FanSettings{});

    // Fills in presets, both kinds of fan mode, the last preset and a menu bar without a sensor,
    // so that a field lost in writing or reading breaks the comparison.
    FanSettings settings;
    PresetLibrary library;
    auto preset = library.save("Quiet", FanConfiguration::make({{0, FanControlMode::constant(1800)}}, std::nullopt));
    settings.library = library;
    settings.configuration = FanConfiguration::make(
        {{0, FanControlMode::constant(2000)}, {1, FanControlMode::sensorBased(SensorCurve{"cpu.hottest", 50, 85})}},
        std::nullopt);
    settings.selection.reset();
    settings.lastCustomPreset = preset.id;
    settings.menuBar = {true, std::nullopt, 1, true};
    store.save(settings);
    EXPECT_EQ(store.load(), settings);

    // A number that can't be written leaves the stored record as it was.
    auto broken = settings;
    // JSON has no form for infinity, so this save must fail before it touches the stored record.
    broken.configuration = FanConfiguration::limit(std::numeric_limits<double>::infinity());
    store.save(broken);
    EXPECT_EQ(store.load(), settings);
}

}  // namespace
}  // namespace kelvory
