/*
 * Pins down how keep-awake values turn into text and back. The settings tests go both ways,
 * through Settings::decoding and encoded(), with read() as the shared way in. A bad value costs
 * only its own key, while text that is no object gives no settings at all. The remaining tests fix
 * how holds and lengths compare and what shortcuts and lid states show.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keepawake/KeepAwakeValues.hpp"

namespace kelvory::KeepAwake {
namespace {

// A failed decode is reported with its text, then the defaults stand in, so the calling test
// carries on and can report further mismatches.
Settings read(const std::string& text) {
    auto settings = Settings::decoding(text);
    EXPECT_TRUE(settings.has_value()) << text;
    return settings.value_or(Settings{});
}

TEST(KeepAwakeSettings, AnEmptyObjectReadsAsTheDefaults) {
    EXPECT_EQ(read("{}"), Settings{});
    // The comparison above holds whatever the defaults are, so the values themselves are checked
    // here.
    const Settings defaults;
    EXPECT_TRUE(defaults.keepDisplayOn);
    EXPECT_EQ(defaults.batteryFloor, 10);
    EXPECT_EQ(defaults.lockBehavior, LockBehavior::letDisplaySleep);
    EXPECT_EQ(defaults.menuBarIcon, MenuBarIcon::always);
    EXPECT_TRUE(defaults.notifyWhenSessionEnds);
}

TEST(KeepAwakeSettings, EachKeyIsReadOnItsOwn) {
    struct Case {
        const char* json;
        std::function<bool(const Settings&)> holds;
    };
    // A lockBehavior of "sometimes" falls back to the default, yet keepDisplayOn beside it is
    // still read as false. Numbers must be whole: 20.0 reads as 20, but 30.5 gives 0, as do -5 and
    // 1e300. Lists and records stand or fall as a whole: app "b" without keepDisplayOn empties
    // automaticApps, and a shortcut without keyLabel or with keyCode 70000 is dropped.
    const Case cases[] = {
        {R"({"batteryFloor":3})", [](const Settings& s) { return s.batteryFloor == 3; }},
        {R"({"batteryFloor":95})", [](const Settings& s) { return s.batteryFloor == 95; }},
        {R"({"quickStartMinutes":-5})", [](const Settings& s) { return s.quickStartMinutes == 0; }},
        {R"({"quickStartMinutes":30})", [](const Settings& s) { return s.quickStartMinutes == 30; }},
        {R"({"quickStartMinutes":30.5,"batteryFloor":20.0})",
         [](const Settings& s) { return s.quickStartMinutes == 0 && s.batteryFloor == 20; }},
        {R"({"lockBehavior":"sometimes","keepDisplayOn":false})",
         [](const Settings& s) { return s.lockBehavior == LockBehavior::letDisplaySleep && !s.keepDisplayOn; }},
        {R"({"keepDisplayOn":"no"})", [](const Settings& s) { return s.keepDisplayOn; }},
        {R"({"automaticApps":[{"bundleID":"a","name":"A","keepDisplayOn":true},{"bundleID":"b","name":"B"}],"endWhenMacSleeps":true})",
         [](const Settings& s) { return s.automaticApps.empty() && s.endWhenMacSleeps; }},
        {R"({"automaticApps":[{"bundleID":"a","name":"A","keepDisplayOn":true}]})",
         [](const Settings& s) { return s.automaticApps == std::vector<AutomaticApp>{{"a", "A", true}}; }},
        {R"({"shortcut":null})", [](const Settings& s) { return !s.shortcut; }},
        {R"({"shortcut":{"keyCode":40,"modifiers":3}})", [](const Settings& s) { return !s.shortcut; }},
        {R"({"shortcut":{"keyCode":70000,"modifiers":3,"keyLabel":"k"}})", [](const Settings& s) { return !s.shortcut; }},
        {R"({"shortcut":{"keyCode":122,"modifiers":0,"keyLabel":""},"unknown":1})",
         [](const Settings& s) { return s.shortcut && s.shortcut->displayText() == "F1"; }},
        {R"({"menuBarIcon":"whileActive","quickStartMinutes":1e300})",
         [](const Settings& s) { return s.menuBarIcon == MenuBarIcon::whileActive && s.quickStartMinutes == 0; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds(read(c.json))) << c.json;
}

TEST(KeepAwakeSettings, OnlyAnObjectIsASettingsRecord) {
    EXPECT_FALSE(Settings::decoding("[]"));
    EXPECT_FALSE(Settings::decoding("not json"));
    EXPECT_FALSE(Settings::decoding("7"));
}

TEST(KeepAwakeSettings, WritesAllTwelveKeysInOrderAndReadsBack) {
    const auto text = Settings{}.encoded();
    // ordered_json keeps the keys as written; plain nlohmann::json would sort them by name and
    // hide the order.
    auto document = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"keepDisplayOn", "quickStartMinutes", "onlyOnPowerAdapter",
                                              "batteryFloorEnabled", "batteryFloor", "lockBehavior", "endWhenMacSleeps",
                                              "automaticApps", "menuBarIcon", "shortcut", "notifyWhenSessionEnds",
                                              "keepAwakeWithLidClosed"}));
    // Indexing a missing key would create a null here, so it is the key list above that proves the
    // key was written.
    EXPECT_TRUE(document["shortcut"].is_null());
    EXPECT_EQ(read(text), Settings{});

    Settings changed;
    changed.shortcut = Shortcut{40, {3}, "k"};
    changed.automaticApps = {{"com.apple.dt.Xcode", "Xcode", true}};
    changed.lockBehavior = LockBehavior::endSession;
    // The round trip below would pass with any spacing or key order, so the exact compact text is
    // searched for here.
    EXPECT_NE(changed.encoded().find(R"("shortcut":{"keyCode":40,"modifiers":3,"keyLabel":"k"})"), std::string::npos);
    EXPECT_EQ(read(changed.encoded()), changed);
}

TEST(KeepAwakeValues, HoldsAndLengthsCompareByValue) {
    EXPECT_FALSE(holdFromRawValue(3));
    EXPECT_FALSE(holdFromRawValue(-1));
    EXPECT_EQ(holdFromRawValue(2), Hold::display);
    EXPECT_LT(Hold::system, Hold::display);
    EXPECT_LT(Hold::none, Hold::system);
    EXPECT_EQ(Length::duration(60), Length::duration(60));
    EXPECT_NE(Length::duration(60), Length::duration(60.000001));
}

TEST(KeepAwakeShortcut, KeyNamesAndDisplayTexts) {
    // Keys 49 and 122 get fixed names; otherwise the label is trimmed and put in capitals, and one
    // with nothing left falls back to the key number.
    EXPECT_EQ(Shortcut::keyName(49, " "), "Space");
    EXPECT_EQ(Shortcut::keyName(122, ""), "F1");
    EXPECT_EQ(Shortcut::keyName(0, "a"), "A");
    EXPECT_EQ(Shortcut::keyName(10, ""), "Key 10");
    EXPECT_EQ(Shortcut::keyName(10, "  "), "Key 10");
    EXPECT_EQ(Shortcut::keyName(7, " x\n"), "X");
    // 3 is 1 | 2 and shows ⌃⌥, 12 is 4 | 8 and shows ⇧⌘, and 0 puts nothing before the name.
    EXPECT_EQ((Shortcut{40, {3}, "k"}.displayText()), "⌃⌥K");
    EXPECT_EQ((Shortcut{36, {12}, "\r"}.displayText()), "⇧⌘↩");
    EXPECT_EQ((Shortcut{96, {0}, ""}.displayText()), "F5");
    // The order of the symbols is fixed, and unknown bits are ignored.
    EXPECT_EQ((Shortcut{40, {8 | 4 | 2 | 1 | 64}, "k"}.displayText()), "⌃⌥⇧⌘K");
    // The four values share no bits, so their sum, 0x1B00, equals them combined with a bitwise or.
    EXPECT_EQ((Shortcut::Modifiers{15}.carbonModifiers()), 0x1000u + 0x0800u + 0x0200u + 0x0100u);
}

TEST(KeepAwakeLidClosedState, Texts) {
    EXPECT_EQ(LidClosedState::needsHelper(true).text(), "Needs the helper (allow it in System Settings)");
    EXPECT_EQ(LidClosedState::asking().text(), "Asking the helper…");
    EXPECT_EQ(LidClosedState::problem("No.").text(), "No.");
}

}  // namespace
}  // namespace kelvory::KeepAwake
