/*
 * Checks how saved status item values are tied to icons seen on the bar. Raw preference keys are
 * first split into positions and hidden names, then names are matched to menu extras, what remains
 * is handed out by order, and values that disagree with the screen are dropped. Ambiguity gives no
 * value throughout, because a wrong position would be worse than a missing one.
 */
#include "menubar-model/MenuBarSavedValues.hpp"

#include <gtest/gtest.h>

namespace kelvory {
namespace {

namespace V = MenuBarSavedValues;
using Values = std::vector<std::optional<double>>;

TEST(MenuBarSavedValues, AppKeysTakeNamesAfterThePrefixes) {
    const auto keys = V::appKeys({{"NSStatusItem Preferred Position ", 10},
                                  {"NSStatusItem Preferred Position Item-0", 300},
                                  {"NSStatusItem Visible Item-0", 1},
                                  {"Other", 5}},
                                 {{"NSStatusItem Visible Shown", true},
                                  {"NSStatusItem Visible Gone", false},
                                  {"NSStatusItem VisibleCC Clock", false},
                                  {"NSStatusItem Hidden Nope", false}});
    // The text after the prefix is the name, so the bare prefix yields an empty name with 10. The
    // numeric "Visible" entry is no position and hides nothing; hiding comes from the false flags.
    EXPECT_EQ(keys.positions, (std::map<std::string, double>{{"", 10}, {"Item-0", 300}}));
    EXPECT_EQ(keys.hidden, (std::set<std::string>{"Gone", "Clock"}));
}

TEST(MenuBarSavedValues, NormalizedNameDropsAFinalNumber) {
    // A hyphen goes just together with a number that ends the name: "Display-" and "Item-2a" keep
    // theirs. The number may be a non-ASCII digit or a fraction, and case is folded beyond ASCII
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"BentoBox-0", "bentobox"}, {"bentobox", "bentobox"}, {"Display-12", "display"}, {"Display-", "display-"},
        {"a-1-b", "a-1-b"},         {"Item-2a", "item-2a"},   {"Wi-Fi", "wi-fi"},         {"Clock-٣", "clock"},
        {"ÉCRAN-½", "écran"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(V::normalizedName(name), want) << name;
}

TEST(MenuBarSavedValues, ControlCenterNameNeedsExactlyOneMatch) {
    EXPECT_EQ(V::controlCenterName("com.apple.menuextra.controlcenter", {"BentoBox", "Clock"}), "BentoBox");
    // Both names normalize to "battery", so neither can be chosen; with "Battery-1" alone, as in
    // the next check, the same rule finds it.
    EXPECT_EQ(V::controlCenterName("com.apple.menuextra.battery", {"Battery", "Battery-1"}), std::nullopt);
    EXPECT_EQ(V::controlCenterName("com.apple.menuextra.battery", {"Battery-1"}), "Battery-1");
    EXPECT_EQ(V::controlCenterName("com.apple.menuextra.display", {"DisplayModule"}), "DisplayModule");
    EXPECT_EQ(V::controlCenterName("com.apple.menuextra.sound", {"Sounds"}), "Sounds");
    EXPECT_EQ(V::controlCenterName("com.example.battery", {"Battery"}), std::nullopt);
}

TEST(MenuBarSavedValues, PlainIconsByOrderWhenTheCountsAgree) {
    V::AppKeys keys{{{"a", 120}, {"b", 300}}, {}};
    // Larger values lie further left, so the leftmost icon x takes 300 and y takes 120. A third
    // name makes the counts differ, and then neither icon gets a value.
    EXPECT_EQ(V::values({"x", "y"}, keys), (Values{300, 120}));
    keys.positions["c"] = 50;
    EXPECT_EQ(V::values({"x", "y"}, keys), (Values{std::nullopt, std::nullopt}));
    EXPECT_EQ(V::values({"x", "y"}, {{{"a", 120}}, {}}), (Values{std::nullopt, std::nullopt}));
    // A hidden name is never handed out.
    EXPECT_EQ(V::values({"x", "y"}, {{{"a", 120}, {"b", 300}, {"c", 50}}, {"c"}}), (Values{300, 120}));
    EXPECT_TRUE(V::values({}, keys).empty());
}

TEST(MenuBarSavedValues, MenuExtrasByNameTheRestByOrder) {
    const V::AppKeys keys{{{"Battery", 400}, {"Other", 90}}, {}};
    // The menu extra takes 400 by name first; that leaves one name for one plain icon, so the
    // counts agree and it gets 90.
    EXPECT_EQ(V::values({"com.apple.menuextra.battery", "plain"}, keys), (Values{400, 90}));
    EXPECT_EQ(V::values({"com.apple.menuextra.battery"}, {{{"Battery", 400}, {"Battery-1", 200}}, {}}),
              (Values{std::nullopt}));
    EXPECT_EQ(V::values({"com.apple.menuextra.battery"}, {{{"Battery", 400}}, {"Battery"}}), (Values{std::nullopt}));
    EXPECT_EQ(V::values({"com.apple.menuextra.controlcenter"}, {{{"BentoBox", 33}}, {}}), (Values{33}));
}

TEST(MenuBarSavedValues, TrustedDropsApplicationsThatContradictTheScreen) {
    const long long a = 11, b = 22, c = 33;
    // Values must not rise from left to right. Here 200 is followed by 250, and since nothing
    // tells which is wrong, both applications lose their values.
    EXPECT_EQ(V::trusted({{100, 200, a}, {200, 250, b}}, {}), (Values{std::nullopt, std::nullopt}));
    EXPECT_EQ(V::trusted({{100, 200, a}, {200, 250, b}, {300, 100, c}}, {}), (Values{std::nullopt, std::nullopt, 100}));
    // Equal values side by side stay; a reading without a value stays without.
    EXPECT_EQ(V::trusted({{100, 200, a}, {200, 200, b}, {250, std::nullopt, c}}, {}), (Values{200, 200, std::nullopt}));
    // Fixed points out of order drop nothing; one that a reading contradicts drops the reading's whole application.
    EXPECT_EQ(V::trusted({}, {{100, 10}, {200, 20}}), Values{});
    // The fixed point at 200 holds 310, yet the reading left of it holds just 300. That drops
    // application a as a whole, including its 50 at 300, which fits by itself; b keeps 40.
    EXPECT_EQ(V::trusted({{100, 300, a}, {300, 50, a}, {350, 40, b}}, {{200, 310}}),
              (Values{std::nullopt, std::nullopt, 40}));
}

}  // namespace
}  // namespace kelvory
