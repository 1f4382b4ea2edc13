/*
 * Checks which stored values the tablet's settings accept, what they fall back to, and when a
 * write reaches the store or an observer. Each test works on an in-memory defaults store, filled
 * by hand under the raw key or through a setter. Results are read back from the settings object,
 * from the raw key, or through a second settings object on the same store. The last test covers
 * the key combinations of the shortcuts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "platform/foundation/UserDefaults.hpp"
#include "tablet/app/TabletSettings.hpp"
#include "tablet/coding/TabletCoding.hpp"

namespace kelvory {
namespace {

class TabletSettingsTest : public ::testing::Test {
protected:
    std::unique_ptr<UserDefaults> store = UserDefaults::inMemory();

    // The settings go on writing to *store, so the store may be replaced only when no settings
    // object made from it is still in use.
    TabletSettings make() { return TabletSettings(*store); }
};

TEST_F(TabletSettingsTest, EmptyStoreGivesTheDefaults) {
    TabletSettings s = make();
    EXPECT_EQ(*s.shortcut(), TabletShortcut::controlOptionCommandT);
    EXPECT_EQ(*s.smoothing(), 0.4);
    EXPECT_EQ(*s.pressureSensitivity(), 0.8);
    EXPECT_TRUE(*s.playsHaptics());
    EXPECT_TRUE(*s.paperGrain());
    EXPECT_EQ(*s.grain(), PaperGrain::Coarseness::medium);
    EXPECT_EQ(*s.drawStyle(), DrawStyle::glideToAim);
    EXPECT_EQ(*s.touchSensitivity(), 0.3);
    // The star reads the setting, which is itself an optional; what is tested is that it holds no
    // calibration.
    EXPECT_FALSE(*s.calibration());
    EXPECT_FALSE(*s.pressureFieldSeen());
    EXPECT_EQ(s.grainActuation(), 1);
    EXPECT_EQ(s.grainMinimumInterval(), 0.008);
    // Without a calibration the standard thresholds are used, adjusted by the touch sensitivity,
    // here its default of 0.3.
    EXPECT_EQ(s.contactThresholds(), ContactThresholds::standard.adjusted(0.3));
    EXPECT_TRUE(store->dictionaryRepresentation().empty()) << "reading writes nothing";
}

TEST_F(TabletSettingsTest, ReadRules) {
    // The rows pin three kinds of rule. A rate cap from 10 to 200, ends included, gives 1 / cap
    // (10 gives 0.1, 200 gives 0.005), and a value outside gives the default 0.008. Names must
    // match in case, and a value of the wrong type, such as the text "0.9" or the number 0 for a
    // switch, gives the default. Smoothing and touch sensitivity are not clamped: 7 and -2.5 are
    // kept.
    struct Case {
        const char* key;
        DefaultsValue stored;
        // The rows pass generic lambdas, whose auto& becomes a const reference here, so a check
        // can read settings but not set them.
        std::function<bool(const TabletSettings&)> holds;
    } cases[] = {
        {"tablet.grainActuation", 6, [](auto& s) { return s.grainActuation() == 6; }},
        {"tablet.grainActuation", 7, [](auto& s) { return s.grainActuation() == 1; }},
        {"tablet.grainActuation", 15, [](auto& s) { return s.grainActuation() == 15; }},
        {"tablet.grainActuation", 16, [](auto& s) { return s.grainActuation() == 16; }},
        {"tablet.grainActuation", 17, [](auto& s) { return s.grainActuation() == 1; }},
        {"tablet.grainActuation", -1, [](auto& s) { return s.grainActuation() == 1; }},
        {"tablet.grainRateCap", 10, [](auto& s) { return s.grainMinimumInterval() == 0.1; }},
        {"tablet.grainRateCap", 200, [](auto& s) { return s.grainMinimumInterval() == 0.005; }},
        {"tablet.grainRateCap", 9.99, [](auto& s) { return s.grainMinimumInterval() == 0.008; }},
        {"tablet.grainRateCap", 200.01, [](auto& s) { return s.grainMinimumInterval() == 0.008; }},
        {"tablet.grain", "Coarse", [](auto& s) { return *s.grain() == PaperGrain::Coarseness::medium; }},
        {"tablet.grain", "coarse", [](auto& s) { return *s.grain() == PaperGrain::Coarseness::coarse; }},
        {"tablet.drawStyle", "pressToDraw", [](auto& s) { return *s.drawStyle() == DrawStyle::pressToDraw; }},
        {"tablet.drawStyle", "PressToDraw", [](auto& s) { return *s.drawStyle() == DrawStyle::glideToAim; }},
        {"tablet.smoothing", "0.9", [](auto& s) { return *s.smoothing() == 0.4; }},
        {"tablet.smoothing", 7, [](auto& s) { return *s.smoothing() == 7; }},
        {"tablet.touchSensitivity", -2.5, [](auto& s) { return *s.touchSensitivity() == -2.5; }},
        {"tablet.playsHaptics", 0, [](auto& s) { return *s.playsHaptics(); }},
        {"tablet.paperGrain", false, [](auto& s) { return !*s.paperGrain(); }},
        {"tablet.shortcut", "off", [](auto& s) { return *s.shortcut() == TabletShortcut::off; }},
        {"tablet.shortcut", "None", [](auto& s) { return *s.shortcut() == TabletShortcut::controlOptionCommandT; }},
        {"tablet.pressureFieldSeen", true, [](auto& s) { return *s.pressureFieldSeen(); }},
    };
    for (const Case& c : cases) {
        // A new store for each row, so that nothing is left from the row before. The settings
        // object of that row was a temporary and is gone by now.
        store = UserDefaults::inMemory();
        store->set(c.stored, c.key);
        EXPECT_TRUE(c.holds(make())) << c.key << " = " << c.stored.toJSON().dump();
    }
}

// The same values on each call, so a test can build the result again to compare with it. Without
// thresholds it can still be encoded and stored, but the settings won't use it.
TouchCalibration::Result storedResult(bool withThresholds) {
    TouchCalibration::Take take;
    take.kind = TouchCalibration::Kind::lightHold;
    take.duration = 0.8;
    take.sizeLow = 0.3;
    take.sizeMedian = 0.35;
    take.sizeHigh = 0.4;
    TouchCalibration::Result result;
    result.takes = {take};
    if (withThresholds) result.thresholds = ContactThresholds{{0.5, 0.4, 0.8}, {0.6, 0.5, 1.0}, std::nullopt, 0.8};
    return result;
}

// Writes the encoded text straight under the key, past the setter, as if an earlier run had left
// it there.
void storeCalibration(UserDefaults& store, const TouchCalibration::Result& result) {
    std::string text = encodeCalibrationResult(result).value();
    store.set(DefaultsValue::Data(text.begin(), text.end()), "tablet.touchCalibration.v2");
}

TEST_F(TabletSettingsTest, StoredCalibrationIsUsedOnlyWithValidThresholds) {
    // This result has takes but no thresholds, so the settings must act as if there were no
    // calibration, yet leave the stored data alone.
    storeCalibration(*store, storedResult(false));
    {
        TabletSettings s = make();
        EXPECT_FALSE(*s.calibration());
        EXPECT_EQ(s.contactThresholds(), ContactThresholds::standard.adjusted(0.3));
        EXPECT_TRUE(store->dataForKey("tablet.touchCalibration.v2")) << "an unusable calibration stays stored";
    }
    storeCalibration(*store, storedResult(true));
    TabletSettings s = make();
    ASSERT_TRUE(*s.calibration());
    EXPECT_EQ(s.contactThresholds(), storedResult(true).thresholds->adjusted(0.3));
    s.setTouchSensitivity(0.5);
    // At 0.5 the adjustment changes nothing, so the thresholds are exactly those of the
    // calibration; at 0.3, just above, they were shifted.
    EXPECT_EQ(s.contactThresholds(), *storedResult(true).thresholds);
}

TEST_F(TabletSettingsTest, CalibrationWritesAtOnceAndEmptyRemovesTheKey) {
    TabletSettings s = make();
    s.setCalibration(storedResult(true));
    // Read through a second settings object, which shows that the result reached the store and not
    // just the memory of the first.
    EXPECT_EQ(TabletSettings(*store).calibration().value(), storedResult(true));
    s.setCalibration(std::nullopt);
    EXPECT_FALSE(store->objectForKey("tablet.touchCalibration.v2"));

    // A result that cannot be encoded (a number JSON can't hold) removes the key rather than
    // leaving an older calibration behind.
    s.setCalibration(storedResult(true));
    auto broken = storedResult(true);
    broken.takes[0].duration = std::numeric_limits<double>::infinity();
    s.setCalibration(broken);
    EXPECT_FALSE(store->objectForKey("tablet.touchCalibration.v2"));
}

TEST_F(TabletSettingsTest, SettersAlwaysWriteButNotifyOnlyOnChange) {
    TabletSettings s = make();
    int shortcutChanges = 0, smoothingChanges = 0;
    auto a = s.shortcut().observe([&](auto&) { ++shortcutChanges; });
    auto b = s.smoothing().observe([&](auto&) { ++smoothingChanges; });

    // The same value as the default, so observers hear nothing, but the key is now written: the
    // choice no longer depends on what the default is.
    s.setShortcut(TabletShortcut::controlOptionCommandT);
    EXPECT_EQ(shortcutChanges, 0);
    EXPECT_EQ(store->stringForKey("tablet.shortcut"), "controlOptionCommandT");
    s.setShortcut(TabletShortcut::controlOptionCommandD);
    EXPECT_EQ(shortcutChanges, 1);

    s.setSmoothing(0.4);
    EXPECT_EQ(smoothingChanges, 0);
    EXPECT_EQ(store->objectForKey("tablet.smoothing"), DefaultsValue(0.4));
    // The first call changes 0.4 to NaN. The second goes from NaN to NaN and still counts as a
    // change, since NaN compares unequal to itself.
    s.setSmoothing(std::nan(""));
    s.setSmoothing(std::nan(""));
    EXPECT_EQ(smoothingChanges, 2) << "a NaN always differs";

    s.setGrain(PaperGrain::Coarseness::fine);
    s.setDrawStyle(DrawStyle::pressToDraw);
    EXPECT_EQ(store->stringForKey("tablet.grain"), "fine");
    EXPECT_EQ(store->stringForKey("tablet.drawStyle"), "pressToDraw");
}

TEST_F(TabletSettingsTest, FramesByDisplay) {
    TabletSettings s = make();
    EXPECT_FALSE(s.hasSavedFrames());
    // Removing a frame that was never saved still writes the dictionary, though an empty one. So
    // hasSavedFrames() must look at the entries and not at whether the key exists.
    s.saveFrame(std::nullopt, "A");
    EXPECT_EQ(store->dictionaryForKey("tablet.framesByDisplay"), DefaultsValue::Dictionary{});
    s.saveFrame(std::vector<double>{10, 20.5, 300}, "A");
    EXPECT_TRUE(s.hasSavedFrames());
    EXPECT_EQ(s.savedFrame("A"), (std::vector<double>{10, 20.5, 300}));
    EXPECT_FALSE(s.savedFrame("B"));
    s.saveFrame(std::nullopt, "A");
    EXPECT_FALSE(s.hasSavedFrames());
    EXPECT_TRUE(store->objectForKey("tablet.framesByDisplay")) << "the emptied dictionary stays";

    // One element that isn't a number makes the whole frame unusable; it isn't read in part.
    store->set(DefaultsValue::Dictionary{{"A", DefaultsValue::Array{1, "x", 3}}}, "tablet.framesByDisplay");
    EXPECT_FALSE(s.savedFrame("A"));
    // Saving over a value of the wrong type replaces it with a new dictionary, so a damaged entry
    // doesn't block later saves.
    store->set("not a dictionary", "tablet.framesByDisplay");
    s.saveFrame(std::vector<double>{1, 2, 3}, "B");
    EXPECT_EQ(s.savedFrame("B"), (std::vector<double>{1, 2, 3}));
    // Unlike saving nullopt for the last display, this removes the key itself.
    s.forgetSavedFrames();
    EXPECT_FALSE(store->objectForKey("tablet.framesByDisplay"));
}

TEST(TabletShortcutTest, Combinations) {
    // Key codes 17 and 2 are T and D. The modifiers are a sum of Carbon masks: control 4096 +
    // option 2048 + command 256 = 6400, and 6144 without command.
    EXPECT_EQ(keyCombination(TabletShortcut::controlOptionCommandT), (TabletKeyCombination{17, 6400}));
    EXPECT_EQ(keyCombination(TabletShortcut::controlOptionT), (TabletKeyCombination{17, 6144}));
    EXPECT_EQ(keyCombination(TabletShortcut::controlOptionCommandD), (TabletKeyCombination{2, 6400}));
    EXPECT_FALSE(keyCombination(TabletShortcut::off));
    EXPECT_EQ(label(TabletShortcut::off), "None");
}

}  // namespace
}  // namespace kelvory
