/*
 * Runs AutoRaiseSettings over an in-memory UserDefaults and checks how raw stored values are read,
 * how setters write them back and how the two app lists are edited. The fixture owns the store,
 * and the settings objects it builds work on it, so a test stores raw values first and then reads
 * them through the typed accessors. A value of the wrong form is expected to give the setting's
 * default, not a converted value. Writes are checked in the raw store, and some also through a
 * second settings object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "autoraise/AutoRaiseSettings.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

using Kind = AutoRaiseSettings::AppListKind;

class SettingsTest : public ::testing::Test {
protected:
    // A second object made from the same store sees what the first one wrote, which the assignment
    // test relies on for its read-back.
    AutoRaiseSettings make() { return AutoRaiseSettings(*defaults_); }
    void store(const char* key, UserDefaults::Value value) { defaults_->set(value, key); }
    std::unique_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
};

TEST_F(SettingsTest, NothingStoredGivesTheDefaults) {
    const auto settings = make().raiseSettings();
    // Ties two sets of defaults together: those the accessors fall back to and those in
    // RaiseSettings itself. Changing one without the other breaks this.
    EXPECT_EQ(settings, RaiseSettings{});
}

TEST_F(SettingsTest, StoredValuesReadBackOnlyInTheirExactForm) {
    struct Case {
        const char* key;
        UserDefaults::Value stored;
        std::function<bool(const AutoRaiseSettings&)> reads;
    };
    // The fallbacks are focusOnly, 0.1, control, pauses, true for both switches and an empty list.
    // Matching is strict: "Raise" with a capital falls back, the text "0.2" is not parsed as a
    // number, and neither "NO" nor the integer 0 counts as false. An integer is accepted as a
    // delay, so 2 reads as 2.0, but infinity and NaN are not. Delays of 5.0 and -1.0 come back
    // unchanged because limiting the range is left to the engine. One element that is not a
    // string, the 3 here, empties the whole list instead of being dropped alone.
    const Case cases[] = {
        {AutoRaiseSettings::modeKey, "raise", [](auto& s) { return s.mode() == RaiseMode::raise; }},
        {AutoRaiseSettings::modeKey, "Raise", [](auto& s) { return s.mode() == RaiseMode::focusOnly; }},
        {AutoRaiseSettings::modeKey, "focus-only", [](auto& s) { return s.mode() == RaiseMode::focusOnly; }},
        {AutoRaiseSettings::modeKey, true, [](auto& s) { return s.mode() == RaiseMode::focusOnly; }},
        {AutoRaiseSettings::delayKey, 5.0, [](auto& s) { return s.delay() == 5.0; }},
        {AutoRaiseSettings::delayKey, -1.0, [](auto& s) { return s.delay() == -1.0; }},
        {AutoRaiseSettings::delayKey, 2, [](auto& s) { return s.delay() == 2.0; }},
        {AutoRaiseSettings::delayKey, "0.2", [](auto& s) { return s.delay() == 0.1; }},
        {AutoRaiseSettings::delayKey, std::numeric_limits<double>::infinity(), [](auto& s) { return s.delay() == 0.1; }},
        {AutoRaiseSettings::delayKey, std::nan(""), [](auto& s) { return s.delay() == 0.1; }},
        {AutoRaiseSettings::modifierKeyKey, "option", [](auto& s) { return s.modifierKey() == ModifierKey::option; }},
        {AutoRaiseSettings::modifierKeyKey, "none", [](auto& s) { return s.modifierKey() == ModifierKey::none; }},
        {AutoRaiseSettings::modifierKeyKey, "Option", [](auto& s) { return s.modifierKey() == ModifierKey::control; }},
        {AutoRaiseSettings::modifierModeKey, "required", [](auto& s) { return s.modifierMode() == ModifierMode::required; }},
        {AutoRaiseSettings::modifierModeKey, "Required", [](auto& s) { return s.modifierMode() == ModifierMode::pauses; }},
        {AutoRaiseSettings::raiseWithinSameAppKey, false, [](auto& s) { return !s.raiseWithinSameApp(); }},
        {AutoRaiseSettings::raiseWithinSameAppKey, "NO", [](auto& s) { return s.raiseWithinSameApp(); }},
        {AutoRaiseSettings::waitWhileTypingKey, false, [](auto& s) { return !s.waitWhileTyping(); }},
        {AutoRaiseSettings::waitWhileTypingKey, 0, [](auto& s) { return s.waitWhileTyping(); }},
        {AutoRaiseSettings::neverRaiseKey, UserDefaults::Array{"com.a", 3}, [](auto& s) { return s.neverRaise().empty(); }},
        {AutoRaiseSettings::keepFocusKey, "com.a", [](auto& s) { return s.keepFocus().empty(); }},
    };
    for (const auto& c : cases) {
        // A new store per row means only that row's key is set, so no earlier value can influence
        // the result.
        defaults_ = UserDefaults::inMemory();
        store(c.key, c.stored);
        EXPECT_TRUE(c.reads(make())) << c.key << " = " << ::testing::PrintToString(c.stored.stringValue() ? *c.stored.stringValue() : "");
    }
}

TEST_F(SettingsTest, AStoredListIsNormalised) {
    // Entries are trimmed, empty ones dropped and duplicates removed without regard to case. The
    // first spelling wins and order is kept, so these four entries become two, with
    // "com.apple.Safari" as first written.
    store(AutoRaiseSettings::neverRaiseKey, UserDefaults::Array{"com.apple.Safari", "  COM.APPLE.SAFARI \n", "", "com.apple.mail"});
    EXPECT_EQ(make().neverRaise(), (std::vector<std::string>{"com.apple.Safari", "com.apple.mail"}));
}

TEST_F(SettingsTest, EveryAssignmentWritesAndCallsOnChangeButObserversHearOnlyChanges) {
    auto settings = make();
    int changes = 0, notices = 0;
    settings.onChange = [&] { ++changes; };
    auto subscription = settings.observe([&] { ++notices; });

    // 0.1 is already the default, so this assigns without changing anything. It still writes the
    // key and calls onChange, while observers stay silent.
    settings.setDelay(0.1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(defaults_->objectForKey(AutoRaiseSettings::delayKey)->doubleValue(), 0.1);

    settings.setMode(RaiseMode::raise);
    settings.setModifierKey(ModifierKey::shift);
    settings.setModifierMode(ModifierMode::required);
    settings.setWaitWhileTyping(false);
    // One call from the delay plus four from these setters makes 5. The four setters all move a
    // value away from its default, so observers hear 4.
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(notices, 4);
    EXPECT_EQ(*defaults_->stringForKey(AutoRaiseSettings::modeKey), "raise");
    EXPECT_EQ(*defaults_->stringForKey(AutoRaiseSettings::modifierKeyKey), "shift");
    EXPECT_EQ(*defaults_->stringForKey(AutoRaiseSettings::modifierModeKey), "required");
    EXPECT_EQ(defaults_->objectForKey(AutoRaiseSettings::waitWhileTypingKey)->boolValue(), false);
    settings.setMode(RaiseMode::focusOnly);
    // The stored word for focusOnly is "focus". These spellings are the saved format, so renaming
    // one would make existing stored values fall back to the default.
    EXPECT_EQ(*defaults_->stringForKey(AutoRaiseSettings::modeKey), "focus");

    // Read back as written.
    const auto again = make();
    EXPECT_EQ(again.modifierKey(), ModifierKey::shift);
    EXPECT_EQ(again.modifierMode(), ModifierMode::required);
    EXPECT_FALSE(again.waitWhileTyping());
}

TEST_F(SettingsTest, AddingAndRemovingAppsChangesAListOnlyWhenItReallyChanges) {
    store(AutoRaiseSettings::keepFocusKey, UserDefaults::Array{"com.apple.Safari"});
    auto settings = make();
    int changes = 0;
    settings.onChange = [&] { ++changes; };

    // The ID differs from the stored one only in case, so it counts as already present: the call
    // returns false and onChange is not called.
    EXPECT_FALSE(settings.addApps({"com.apple.safari"}, Kind::keepFocus));
    EXPECT_EQ(changes, 0);
    // New IDs are trimmed before they are added at the end, so the list holds the ID without its
    // space and newline.
    EXPECT_TRUE(settings.addApps({" com.example.notes\n"}, Kind::keepFocus));
    EXPECT_EQ(settings.keepFocus(), (std::vector<std::string>{"com.apple.Safari", "com.example.notes"}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(defaults_->arrayForKey(AutoRaiseSettings::keepFocusKey)->size(), 2u);

    // Removal ignores case too. Removing an ID that is not in the list returns false and leaves
    // the count at 2, one for the add and one for the remove.
    EXPECT_TRUE(settings.removeApp("COM.APPLE.SAFARI", Kind::keepFocus));
    EXPECT_EQ(settings.keepFocus(), (std::vector<std::string>{"com.example.notes"}));
    EXPECT_FALSE(settings.removeApp("com.apple.mail", Kind::keepFocus));
    EXPECT_EQ(changes, 2);
    // Edits to the keepFocus list must not leak into the other list.
    EXPECT_TRUE(settings.neverRaise().empty());
}

TEST_F(SettingsTest, TheDecisionSettingsAlwaysCarryOneSecondOfTypingGrace) {
    store(AutoRaiseSettings::delayKey, 0.4);
    store(AutoRaiseSettings::neverRaiseKey, UserDefaults::Array{"com.a"});
    const auto settings = make().raiseSettings();
    // Nothing was stored for the typing grace, so this value comes from raiseSettings() itself,
    // while the delay and the list come from the store.
    EXPECT_EQ(settings.typingGrace, 1.0);
    EXPECT_EQ(settings.delay, 0.4);
    EXPECT_EQ(settings.neverRaise, std::vector<std::string>{"com.a"});
}

}  // namespace
}  // namespace kelvory
