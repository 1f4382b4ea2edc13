/*
 * Checks what the displays settings and the per-display preferences store read from and write to
 * UserDefaults. DisplaysSettings takes its values from the defaults when it is made and writes
 * each change at once. DisplayPreferencesStore keeps a map in memory and saves it as one JSON
 * value half a second after the last change, so its tests advance a test clock and count writes to
 * its key. Decoding is all or nothing: one bad record rejects the whole map.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "displays/DisplayPreferencesStore.hpp"
#include "displays/DisplaysSettings.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

DefaultsValue::Data bytes(const std::string& text) { return DefaultsValue::Data(text.begin(), text.end()); }

// Reads past the store, straight from the defaults. Empty means nothing was ever saved, which
// differs from a saved map with no records.
std::optional<nlohmann::json> storedMap(const UserDefaults& defaults) {
    const auto data = defaults.dataForKey(DisplayPreferencesStore::preferencesKey);
    if (!data) return std::nullopt;
    return nlohmann::json::parse(data->begin(), data->end());
}

TEST(DisplaysSettings, FreshDefaultsAndStoredValuesOfTheWrongKind) {
    auto defaults = UserDefaults::inMemory();
    {
        // The inner scope ends this object before the stored values change; a new one is made
        // below to read them.
        DisplaysSettings settings(*defaults);
        EXPECT_FALSE(*settings.keysEnabled());
        EXPECT_EQ(*settings.keyTarget(), DisplayBrightnessKeyTarget::pointer);
        EXPECT_TRUE(*settings.showIndicator());
        EXPECT_FALSE(*settings.showInMenuBar());
        EXPECT_FALSE(*settings.restoreOnConnect());
    }
    defaults->set(DefaultsValue("yes"), "displays.showIndicator");  // a text is not a Boolean: default
    defaults->set(DefaultsValue(1), "displays.keysEnabled");         // a number counts
    defaults->set(DefaultsValue(true), "displays.showInMenuBar");
    DisplaysSettings settings(*defaults);
    EXPECT_TRUE(*settings.showIndicator());
    EXPECT_TRUE(*settings.keysEnabled());
    EXPECT_TRUE(*settings.showInMenuBar());
}

// The text must match in case as well, and a number is not taken as an index: both fall back to
// pointer.
TEST(DisplaysSettings, KeyTargetTextsAreExact) {
    const std::vector<std::pair<DefaultsValue, DisplayBrightnessKeyTarget>> table{
        {DefaultsValue("frontmostWindow"), DisplayBrightnessKeyTarget::frontmostWindow},
        {DefaultsValue("allExternal"), DisplayBrightnessKeyTarget::allExternal},
        {DefaultsValue("FrontmostWindow"), DisplayBrightnessKeyTarget::pointer},
        {DefaultsValue(2), DisplayBrightnessKeyTarget::pointer},
    };
    for (const auto& [stored, expected] : table) {
        auto defaults = UserDefaults::inMemory();
        defaults->set(stored, "displays.keyTarget");
        EXPECT_EQ(*DisplaysSettings(*defaults).keyTarget(), expected);
    }
}

// Three effects are told apart: writing to the defaults and calling onChange happen on each set,
// while observers hear only of a different value.
TEST(DisplaysSettings, AWriteOfTheSameValueStillPersistsAndCallsBackButDoesNotNotify) {
    auto defaults = UserDefaults::inMemory();
    DisplaysSettings settings(*defaults);
    int changes = 0, notices = 0;
    settings.onChange = [&] { ++changes; };
    auto token = settings.showIndicator().observe([&](bool) { ++notices; });
    settings.setShowIndicator(true);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(notices, 0);
    // The value equals the default, yet it is now stored as an explicit choice.
    EXPECT_EQ(defaults->objectForKey("displays.showIndicator"), DefaultsValue(true));
    settings.setKeyTarget(DisplayBrightnessKeyTarget::allExternal);
    EXPECT_EQ(defaults->stringForKey("displays.keyTarget"), "allExternal");
    EXPECT_EQ(changes, 2);
    // A second settings object on the same defaults shows that the stored text reads back.
    EXPECT_EQ(*DisplaysSettings(*defaults).keyTarget(), DisplayBrightnessKeyTarget::allExternal);
}

struct StoreFixture : ::testing::Test {
    TestDispatch dispatch;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    int writes = 0;
    // Counts writes to the store's key, whoever makes them. It is declared after defaults and
    // writes because it uses both, and it goes before them.
    DefaultsObservation observation = defaults->observe(DisplayPreferencesStore::preferencesKey,
                                                        [this](const auto&, const auto&) { ++writes; });
};

TEST_F(StoreFixture, ABurstIsSavedOnceHalfASecondAfterTheLastChange) {
    DisplayPreferencesStore store(*defaults, dispatch.mainQueue());
    EXPECT_TRUE(store.all().empty());
    EXPECT_EQ(store.preferences("0610-A0B1-00000001"), DisplayPreferences::defaults);
    // Ten changes 0.03 s apart; each puts the save off to 0.5 s after itself. The clock is not
    // advanced after the last one, so the waits below count from it.
    for (int i = 0; i < 10; ++i) {
        DisplayPreferences p;
        p.softwareLevel = 0.1 * i;
        store.set(p, "0610-A0B1-00000001");
        if (i < 9) dispatch.fastForwardBy(0.03);
    }
    dispatch.fastForwardBy(0.49);  // the last change was 0.49 s ago
    EXPECT_EQ(writes, 0);
    dispatch.fastForwardBy(0.02);
    EXPECT_EQ(writes, 1);
    // The single save holds the last value of the burst, 0.1 × 9.
    EXPECT_DOUBLE_EQ((*storedMap(*defaults))["0610-A0B1-00000001"]["softwareLevel"].get<double>(), 0.9);

    // Neither setting an equal record nor removing one that is absent counts as a change, so no
    // save is scheduled.
    store.set(store.preferences("0610-A0B1-00000001"), "0610-A0B1-00000001");  // unchanged: no save
    store.set(std::nullopt, "absent");
    dispatch.fastForwardBy(5);
    EXPECT_EQ(writes, 1);

    store.set(std::nullopt, "0610-A0B1-00000001");
    store.save();  // at once, and the pending save is called off
    dispatch.fastForwardBy(5);
    EXPECT_EQ(writes, 2);
    // Removing the last record saves an empty object; the key itself stays in the defaults.
    EXPECT_EQ(*storedMap(*defaults), nlohmann::json::object());
    EXPECT_EQ(DisplayPreferencesStore(*defaults, dispatch.mainQueue()).all().size(), 0u);
}

TEST_F(StoreFixture, AMapWithOneBadRecordLoadsEmptyAndIsReplacedAtTheNextSave) {
    // Record B lacks relaxedTiming. Record A is complete but is dropped with it.
    defaults->set(DefaultsValue(bytes(R"({"A":{"dimming":"gamma","softwareLevel":0.5,"relaxedTiming":false},)"
                                      R"("B":{"dimming":"gamma","softwareLevel":0.5}})")),
                  DisplayPreferencesStore::preferencesKey);
    // Storing the test data was itself counted as a write.
    writes = 0;
    DisplayPreferencesStore store(*defaults, dispatch.mainQueue());
    EXPECT_TRUE(store.all().empty());
    dispatch.fastForwardBy(5);
    EXPECT_EQ(writes, 0);  // left alone until a change
    DisplayPreferences p;
    p.relaxedTiming = true;
    store.set(p, "C");
    dispatch.fastForwardBy(0.5);
    // The save writes the map in memory, which holds only C, so A and B are gone from the defaults
    // for good.
    EXPECT_EQ(*storedMap(*defaults), (nlohmann::json{{"C", p.toJSON()}}));
    EXPECT_EQ(DisplayPreferencesStore(*defaults, dispatch.mainQueue()).all(), (DisplayPreferenceMap{{"C", p}}));
}

// The save is still on the queue when the store is destroyed. It must notice that and not touch
// the store; the change made last is lost, not written late.
TEST_F(StoreFixture, APendingSaveOfAStoreThatIsGoneDoesNothing) {
    {
        DisplayPreferencesStore store(*defaults, dispatch.mainQueue());
        store.set(DisplayPreferences{}, "A");
    }
    dispatch.fastForwardBy(5);
    EXPECT_EQ(writes, 0);
}

TEST(DisplayPreferenceMap, DecodingRejectsWhatIsNotAMapOfRecords) {
    // Among these are an array, a record that is a number, an unknown dimming choice, a cut-off
    // object and 1e400, which is too large for a double.
    for (const std::string text : {"", "[]", "{\"A\":1}", "{\"A\":{\"dimming\":\"dim\",\"softwareLevel\":1,\"relaxedTiming\":true}}", "{",
                             "{\"A\":{\"dimming\":\"gamma\",\"softwareLevel\":1e400,\"relaxedTiming\":true}}"})
        EXPECT_FALSE(decodeDisplayPreferenceMap(bytes(text))) << text;
    // An object without records is valid and gives an empty map, not a failed decode.
    EXPECT_EQ(decodeDisplayPreferenceMap(bytes("{}")), DisplayPreferenceMap{});
}

}  // namespace
}  // namespace kelvory
