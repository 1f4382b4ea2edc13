/*
 * Checks the settings and the small value types around them: delays, enumerations read from text,
 * modifier sets, application lists and a bounded history. Delays have three separate paths:
 * snapping to the grid, clamping a stored value for use, and parsing typed text, which refuses bad
 * input instead of repairing it. The list functions return a new list with a flag saying whether
 * anything changed. Most comparisons are exact, floating point included, so a change in how a
 * value is computed can fail here even when it prints the same.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "focus-agent/RaiseSettings.hpp"

namespace kelvory {
namespace {

TEST(RaiseSettings, SnappedDelayFollowsTheGridAndTheRange) {
    const double inf = std::numeric_limits<double>::infinity();
    // The grid is 0.05 within 0.05 to 1.0, so 0.08 goes up to 0.1 and 1.2 is held at 1.0. A tie
    // rounds up: 0.125 is 2.5 steps and becomes 0.15. The double written as 0.175 lies just below
    // its tie, so it goes down to 0.15. Infinity and NaN can't be placed on the grid and give the
    // default 0.1.
    const struct {
        double in, out;
    } cases[] = {{0, 0.05},   {-3, 0.05},  {0.07, 0.05}, {0.08, 0.1}, {0.125, 0.15}, {0.175, 0.15},
                 {0.33, 0.35}, {1.0, 1.0}, {1.2, 1.0},   {5, 1.0},    {inf, 0.1},    {std::nan(""), 0.1}};
    // The equality is exact. Multiplying three steps by 0.05 gives 0.15000000000000002 in doubles
    // and would fail, whereas 3 / 20 gives the expected 0.15.
    for (const auto& c : cases) EXPECT_EQ(RaiseSettings::snappedDelay(c.in), c.out) << c.in;
}

TEST(RaiseSettings, EffectiveDelayClampsWithoutSnapping) {
    // A stored 0.33 is used as it is, where snapping would give 0.35. Values beyond the range are
    // pulled to its ends, and NaN becomes the default 0.1.
    const struct {
        double stored, effective;
    } cases[] = {{0.01, 0.05}, {0.33, 0.33}, {7, 1.0}, {std::nan(""), 0.1}};
    for (const auto& c : cases) {
        RaiseSettings settings;
        settings.delay = c.stored;
        EXPECT_EQ(settings.effectiveDelay(), c.effective) << c.stored;
    }
}

TEST(RaiseSettings, DefaultsAreTheDocumentedOnes) {
    // Other tests lean on these defaults: the typing cases, for example, need the 1.0 second
    // grace.
    const RaiseSettings settings;
    EXPECT_EQ(settings.mode, RaiseMode::focusOnly);
    EXPECT_EQ(settings.delay, 0.1);
    EXPECT_EQ(settings.modifierKey, ModifierKey::control);
    EXPECT_EQ(settings.modifierMode, ModifierMode::pauses);
    EXPECT_TRUE(settings.raiseWithinSameApp);
    EXPECT_TRUE(settings.waitWhileTyping);
    EXPECT_EQ(settings.typingGrace, 1.0);
}

TEST(RaiseSettings, ParsesTypedDelays) {
    // Blanks and tabs around the text are dropped, one trailing s in either case is allowed, and a
    // comma works as the decimal point. The result is snapped, so 0.33 comes back as 0.35.
    const struct {
        const char* typed;
        double seconds;
    } cases[] = {{"0.3", 0.3}, {"0.3s", 0.3}, {"  0.3S\t", 0.3}, {"0,3", 0.3}, {".3", 0.3},
                 {"0.33", 0.35}, {"1S", 1.0}, {"0,25", 0.25}};
    for (const auto& c : cases) EXPECT_EQ(RaiseSettings::parseDelay(c.typed), c.seconds) << c.typed;
}

TEST(RaiseSettings, RefusesUnusableDelaysWithTheirMessage) {
    using Error = RaiseSettings::DelayInputError;
    // The range is tested on the typed number, before snapping: 1.01 would snap to 1.0 and 0.04 to
    // 0.05, yet both are refused. A leading newline is not trimmed, unlike blanks and tabs, and
    // the words inf and nan are not numbers here. The error keeps the text exactly as typed,
    // blanks included. A null message means that just the error value is compared.
    const struct {
        const char* typed;
        Error error;
        const char* message;
    } cases[] = {
        {"abc", Error::notANumber("abc"), "'abc' isn't a number of seconds (0.05\u20131.0 s)."},
        {"inf", Error::notANumber("inf"), nullptr},
        {"nan", Error::notANumber("nan"), nullptr},
        {"", Error::notANumber(""), "'' isn't a number of seconds (0.05\u20131.0 s)."},
        {"\n0.3", Error::notANumber("\n0.3"), nullptr},
        {"0.3 s", Error::notANumber("0.3 s"), nullptr},
        {"0.3ss", Error::notANumber("0.3ss"), nullptr},
        {" 2 x ", Error::notANumber(" 2 x "), "' 2 x ' isn't a number of seconds (0.05\u20131.0 s)."},
        {"1.01", Error::outOfRange(1.01), "1.01 s is outside 0.05\u20131.0 s."},
        {"0.04", Error::outOfRange(0.04), "0.04 s is outside 0.05\u20131.0 s."},
        {"2", Error::outOfRange(2), "2.0 s is outside 0.05\u20131.0 s."},
        {"0.00001", Error::outOfRange(0.00001), "1e-05 s is outside 0.05\u20131.0 s."},
    };
    for (const auto& c : cases) {
        try {
            RaiseSettings::parseDelay(c.typed);
            // Without this, input that was wrongly accepted would throw nothing and the case would
            // pass unnoticed.
            ADD_FAILURE() << "accepted " << c.typed;
        } catch (const Error& error) {
            EXPECT_EQ(error, c.error) << c.typed;
            if (c.message) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
    }
}

TEST(RaiseSettings, NumbersAreWrittenInTheirShortestForm) {
    // Whole numbers keep a ".0" and extreme ones switch to an exponent. The range errors show this
    // form, which is why a typed 2 is reported as "2.0 s".
    EXPECT_EQ(describeNumber(2), "2.0");
    EXPECT_EQ(describeNumber(1.5), "1.5");
    EXPECT_EQ(describeNumber(0.001), "0.001");
    EXPECT_EQ(describeNumber(0.00001), "1e-05");
    EXPECT_EQ(describeNumber(100000), "100000.0");
    EXPECT_EQ(describeNumber(1e16), "1e+16");
}

TEST(RaiseSettings, EnumerationsReadTheirRawValues) {
    EXPECT_EQ(raiseModeNamed("focus"), RaiseMode::focusOnly);
    EXPECT_EQ(raiseModeNamed("raise"), RaiseMode::raise);
    // Raw values match case for case, and unknown or empty text gives no value instead of a
    // default.
    EXPECT_EQ(raiseModeNamed("Focus"), std::nullopt);
    EXPECT_EQ(modifierKeyNamed("shift"), ModifierKey::shift);
    EXPECT_EQ(modifierKeyNamed("fn"), std::nullopt);
    EXPECT_EQ(modifierModeNamed("required"), ModifierMode::required);
    EXPECT_EQ(modifierModeNamed(""), std::nullopt);
    // Choosing no key maps to the empty set, not to a bit of its own.
    EXPECT_EQ(flag(ModifierKey::none), Modifiers{});
    EXPECT_EQ(flag(ModifierKey::command).rawValue, 4);
    EXPECT_EQ(flag(ModifierKey::shift).rawValue, 8);
}

TEST(RaiseSettings, ModifiersBehaveAsASet) {
    const Modifiers held{Modifiers::shift, Modifiers::command};
    // Shift is 8 and command is 4, so together they are 12.
    EXPECT_EQ(held.rawValue, 12);
    EXPECT_TRUE(held.contains(Modifiers::shift));
    // Contains asks for all the given bits; holding shift without control is not enough.
    EXPECT_FALSE(held.contains(Modifiers{Modifiers::shift, Modifiers::control}));
    EXPECT_TRUE(Modifiers{Modifiers::shift}.isSubset(held));
    EXPECT_TRUE(held.isDisjoint(Modifiers::control));
    EXPECT_EQ(held.subtracting(Modifiers::shift), Modifiers::command);
    // Command is in both sets and cancels out, leaving shift and option: 8 + 2 = 10.
    EXPECT_EQ(held.symmetricDifference(Modifiers{Modifiers::command, Modifiers::option}).rawValue, 10);
    EXPECT_TRUE(Modifiers{}.isEmpty());
}

TEST(AppList, RecognisesBundleIdentifiers) {
    // An identifier needs at least two parts joined by dots, none of them empty. Letters of any
    // script pass, as does a letter with a combining accent, along with digits, hyphens and
    // underscores; blanks, slashes and plus signs do not.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"com.example.app", true}, {"com.my-app.x_1", true}, {"jp.例え.アプリ", true}, {"com.e\u0301.x", true},
                 {"word", false},           {".com.a", false},        {"com.a.", false},       {"com..a", false},
                 {"com.my app", false},     {"", false},              {"com.a/b", false},      {"com.a+b", false}};
    for (const auto& c : cases) EXPECT_EQ(AppList::isBundleID(c.text), c.valid) << c.text;
}

TEST(AppList, NormalisesKeepingOrderAndFirstSpelling) {
    // Entries are trimmed before they are compared, so " com.a " and "COM.A" are one entry, and
    // the first one's spelling and place survive.
    EXPECT_EQ(AppList::normalized({" com.a ", "COM.A", "", "com.b\n"}), (std::vector<std::string>{"com.a", "com.b"}));
}

TEST(AppList, AddsRemovesAndFindsWithoutRegardToCase) {
    auto [added, didAdd] = AppList::adding("Com.A", {"com.a"});
    EXPECT_EQ(added, std::vector<std::string>{"com.a"});
    EXPECT_FALSE(didAdd);
    auto [grown, didGrow] = AppList::adding(" com.c ", {"com.a"});
    EXPECT_EQ(grown, (std::vector<std::string>{"com.a", "com.c"}));
    EXPECT_TRUE(didGrow);
    // Text that is blank after trimming is not added, and the flag reports no change.
    EXPECT_FALSE(AppList::adding("  ", {"com.a"}).second);

    auto [removed, didRemove] = AppList::removing("COM.A", {"com.a", "com.b"});
    EXPECT_EQ(removed, std::vector<std::string>{"com.b"});
    EXPECT_TRUE(didRemove);
    auto [empty, didRemoveNothing] = AppList::removing("com.a", {});
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(didRemoveNothing);

    // An absent identifier matches nothing, not even an empty entry.
    EXPECT_FALSE(AppList::contains(std::nullopt, {""}));
    EXPECT_TRUE(AppList::contains("COM.APPLE.DOCK", {"com.apple.dock"}));
    // The lookup ignores case but does not trim entries, so a stray blank in a list makes its
    // entry unreachable.
    EXPECT_FALSE(AppList::contains("com.apple.dock", {" com.apple.dock"}));
}

TEST(RecentHistory, KeepsTheNewestEntries) {
    // A capacity of 0 is treated as 1, so the newest entry is kept.
    RecentHistory<int> one(0);
    one.append(1);
    one.append(2);
    EXPECT_EQ(one.entries, std::vector<int>{2});

    RecentHistory<int> two(2);
    for (int i : {1, 2, 3}) two.append(i);
    EXPECT_EQ(two.entries, (std::vector<int>{2, 3}));
    // The count is held to what exists: 5 gives both entries and -1 gives none. Entries stay
    // oldest first.
    EXPECT_EQ(two.latest(5), (std::vector<int>{2, 3}));
    EXPECT_EQ(two.latest(1), std::vector<int>{3});
    EXPECT_TRUE(two.latest(-1).empty());
}

}  // namespace
}  // namespace kelvory
