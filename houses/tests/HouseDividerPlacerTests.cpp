// The divider placer over a bar that puts every item by its saved value, as macOS does: it
// writes, waits, reads and writes again until the dividers stand where they are wanted, and
// says in the user's words why when they cannot.
#include <gtest/gtest.h>

#include <deque>

#include "houses/HouseDividerPlacer.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

// Other applications' icons with saved values (greater stands further left), the house buttons
// and one divider per house, packed left to right by value.
class ValueBar : public HouseDividerHost {
public:
    struct Icon {
        std::string name;
        double value;
    };
    std::vector<Icon> icons;
    // Keyed by house number. The size of this map is also the number of dividers the layout tells
    // the placer to expect.
    std::map<int, double> dividers;
    double buttonsValue = 20;
    bool buttonsShown = true;
    // Saved values the reading shows in place of the ones the bar packs by, by icon name: a bar
    // whose saved values don't follow the icons' places.
    std::map<std::string, double> shownValues;
    // Every write is kept whole and in order, including entries for houses without a divider, so a
    // test can count the writes and follow each aim.
    std::vector<std::map<int, double>> applied;

    int dividerCount() const override { return static_cast<int>(dividers.size()); }
    std::vector<MenuBarOwnItem> readOwnItems() override { return layout().own; }
    void applyDividerValues(const std::map<int, double>& values) override {
        applied.push_back(values);
        // A house the bar has no divider for is skipped: operator[] would otherwise create one and
        // raise dividerCount().
        for (const auto& [house, value] : values)
            if (dividers.contains(house)) dividers[house] = value;
    }

    MenuBarLiveLayout layout() const {
        struct Entry {
            double value;
            double width;
            std::optional<MenuBarOwnItem::Role> role;
            // An index into icons, read only while role is empty; the entries for dividers and
            // buttons leave it at 0.
            std::size_t icon = 0;
        };
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < icons.size(); ++i) entries.push_back({icons[i].value, 20, std::nullopt, i});
        for (const auto& [house, value] : dividers) entries.push_back({value, 5, MenuBarOwnItem::Role::divider(house)});
        if (buttonsShown) entries.push_back({buttonsValue, 21, MenuBarOwnItem::Role::buttons()});
        // Descending, because a greater value stands further left. Equal values keep the order
        // they were pushed in: icons, then dividers by house number, then the buttons. With b and
        // c both at 400, b therefore stays left of c.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.value > b.value; });
        MenuBarLiveLayout layout;
        layout.screenMaxX = 1512;
        layout.expectedDividers = dividerCount();
        // With the values from SetUp, a to e fill 400 to 500, House 2's divider takes 500 to 505,
        // House 1's 505 to 510, and the buttons 510 to 531.
        double x = 400;
        for (const auto& entry : entries) {
            if (entry.role) {
                // Own items report the very value they are packed by; shownValues can only falsify
                // the icons.
                layout.own.push_back({*entry.role, {x, x + entry.width}, entry.value});
            } else {
                // The pid follows the index, so it shifts when a test erases an icon. The name
                // doesn't, and it is the name that a target lists.
                MenuBarIcon icon{.pid = 500 + static_cast<int>(entry.icon), .bundleID = "com.example." + icons[entry.icon].name,
                                 .appName = icons[entry.icon].name, .label = "", .identifier = icons[entry.icon].name,
                                 .frame = CGRect{{x, 0}, {entry.width, 24}}};
                // Only the icons left of the buttons can go into a house.
                layout.icons.push_back({icon, icons[entry.icon].name,
                                        entry.value > buttonsValue ? MenuBarIconPlacement::houseArea
                                                                   : MenuBarIconPlacement::rightOfButtons,
                                        false, shownValues.contains(icons[entry.icon].name)
                                                       ? shownValues.at(icons[entry.icon].name)
                                                       : entry.value});
            }
            x += entry.width;
        }
        return layout;
    }

protected:
    std::shared_ptr<StatusItems> ownStatusItems() const override { return nullptr; }
};

// The placer under test gets a settle function that answers at once from the bar, so no real or
// simulated time passes; each call to it counts as one wait.
struct HouseDividerPlacerTest : ::testing::Test {
    TestDispatch dispatch;
    std::shared_ptr<ValueBar> bar = std::make_shared<ValueBar>();
    std::deque<bool> unsettled;  // readings to report as unsettled, in turn
    int waits = 0;
    std::vector<std::string> steps;

    HouseDividerPlacer placer(int maxRounds) {
        return HouseDividerPlacer(
            bar, maxRounds, 6.0, [this](const std::string& line) { steps.push_back(line); },
            [this](double, double, double) -> Task<MenuBarLiveLayout::Settled> {
                ++waits;
                bool settled = true;
                if (!unsettled.empty()) {
                    // The queue holds "unsettled" flags, hence the negation. Once it is empty,
                    // every further reading counts as settled.
                    settled = !unsettled.front();
                    unsettled.pop_front();
                }
                // The layout is built during the wait, not before it, so it already shows the
                // values written in the same round.
                co_return MenuBarLiveLayout::Settled{bar->layout(), settled};
            },
            [](const std::string& name) { return name == "kelvory.keepawake" ? "Keep Awake" : "Kelvory icon"; });
    }

    void SetUp() override {
        // a b c d e, left to right; the buttons right of all of them.
        bar->icons = {{"a", 500}, {"b", 400}, {"c", 300}, {"d", 200}, {"e", 100}};
        // Both lie between e at 100 and the buttons at 20, so each divider starts with all five
        // icons on its left, House 2's being the left one of the two.
        bar->dividers = {{1, 50}, {2, 60}};
    }
    // The cut at index i is the number of icons wanted left of the divider of house i + 1. {3, 1}
    // asks for House 1's divider between c and d and House 2's between a and b.
    static HouseDividerPlacer::Target target(std::vector<int> cuts) { return {{"a", "b", "c", "d", "e"}, std::move(cuts), {}}; }
};

// {5, 5} is exactly where SetUp leaves the dividers, so the first reading already matches and no
// round is spent.
TEST_F(HouseDividerPlacerTest, AMatchingBarIsPlacedWithoutWritingAnything) {
    auto p = placer(4);
    const auto outcome = dispatch.run(p.place(target({5, 5})));
    EXPECT_TRUE(outcome.placed);
    EXPECT_EQ(outcome.rounds, 0);
    EXPECT_FALSE(outcome.problem);
    EXPECT_TRUE(bar->applied.empty());
}

TEST_F(HouseDividerPlacerTest, WritesValuesPassByPassUntilTheDividersStandWhereWanted) {
    auto p = placer(4);
    const auto outcome = dispatch.run(p.place(target({3, 1})));
    EXPECT_TRUE(outcome.placed) << outcome.problem.value_or("");
    EXPECT_GE(outcome.rounds, 1);
    // A round is counted per write, so the outcome must agree with the number of calls the bar
    // recorded.
    EXPECT_EQ(outcome.rounds, static_cast<int>(bar->applied.size()));
    // The aim itself is left open; only the gap counts. Three icons on the left means between c at
    // 300 and d at 200, one icon means between a at 500 and b at 400.
    EXPECT_LT(bar->dividers[1], 300);
    EXPECT_GT(bar->dividers[1], 200);
    EXPECT_LT(bar->dividers[2], 500);
    EXPECT_GT(bar->dividers[2], 400);
    ASSERT_FALSE(steps.empty());
    // rfind with position 0 can match only at the start of the line. The write is logged first,
    // with the highest house in front, and the next step reports where each divider landed.
    EXPECT_EQ(steps[0].rfind("  round 1: |2 → ", 0), 0u) << steps[0];
    EXPECT_NE(steps[0].find("(1 icons on its left), |1 → "), std::string::npos) << steps[0];
    EXPECT_NE(steps[1].find("    |2 aimed at "), std::string::npos) << steps[1];
    EXPECT_NE(steps[1].find(" → 1 icons on its left (wanted 1 icons on its left)"), std::string::npos) << steps[1];
}

TEST_F(HouseDividerPlacerTest, EveryAimLiesBeyondTheValuesEarlierRoundsLandedOnTheWrongSide) {
    // c and d show stale saved values that put the first aim between d and e: too far right.
    // Later rounds leave the stale values behind and close in, within the page's rounds.
    bar->shownValues = {{"c", 190}, {"d", 170}};
    bar->dividers = {{1, 50}};
    auto p = placer(4);
    const auto outcome = dispatch.run(p.place(target({3})));
    EXPECT_TRUE(outcome.placed) << outcome.problem.value_or("");
    ASSERT_EQ(bar->applied.size(), static_cast<std::size_t>(outcome.rounds));
    EXPECT_GT(bar->dividers[1], 200);
    EXPECT_LT(bar->dividers[1], 300);
    std::optional<double> tooFarRight, tooFarLeft;
    // Each aim is compared with the bounds from earlier rounds before it may tighten them itself;
    // the other order would compare an aim with itself and fail. The huge defaults let a side
    // without a miss pass.
    for (std::size_t round = 0; round < bar->applied.size(); ++round) {
        const double aim = bar->applied[round].at(1);
        EXPECT_GT(aim, tooFarRight.value_or(-1e9)) << "round " << round + 1;
        EXPECT_LT(aim, tooFarLeft.value_or(1e9)) << "round " << round + 1;
        // c is truly at 300 and d at 200.
        if (aim < 200) tooFarRight = std::max(tooFarRight.value_or(aim), aim);
        if (aim > 300) tooFarLeft = std::min(tooFarLeft.value_or(aim), aim);
    }
    // Without at least one miss to the right, the loop above would have had no bound to check.
    EXPECT_TRUE(tooFarRight) << "the stale values missed first";
}

TEST_F(HouseDividerPlacerTest, OutOfPassesItSaysWhereEachDividerLanded) {
    struct Case {
        std::vector<int> cuts;
        std::string problem;
    };
    // From the starting five icons on the left, wanting one is 4 too many and wanting three is 2
    // too many. In the second case House 1 already fits and goes unmentioned, and the count of one
    // takes the singular.
    for (const auto& c : {Case{{3, 1}, "The end of House 2 landed 4 icons too far right; the end of House 1 landed 2 icons too far right."},
                          Case{{5, 4}, "The end of House 2 landed 1 icon too far right."}}) {
        // With no rounds allowed, the placer reads and judges but never writes, so the bar is the
        // same for both cases.
        auto p = placer(0);
        const auto outcome = dispatch.run(p.place(target(c.cuts)));
        EXPECT_FALSE(outcome.placed);
        EXPECT_EQ(outcome.rounds, 0);
        EXPECT_EQ(outcome.problem, c.problem);
        EXPECT_TRUE(bar->applied.empty());
    }
}

TEST_F(HouseDividerPlacerTest, OneUnsettledReadingIsForgivenAndASecondEndsThePlacement) {
    unsettled = {true, false};
    auto p = placer(4);
    EXPECT_TRUE(dispatch.run(p.place(target({5, 5}))).placed);
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(steps, (std::vector<std::string>{"    menu bar not settled: positions kept changing"}));

    // The first reading uses up the one pardon, the second allows round 1 to write, and the third
    // ends the placement. A settled reading in between does not renew the pardon, but a new call
    // to place does: the call above had used its own.
    unsettled = {true, false, true};
    const auto outcome = dispatch.run(p.place(target({3, 1})));
    EXPECT_FALSE(outcome.placed);
    EXPECT_EQ(outcome.problem, HouseDividerPlacer::notSettledProblem);
    EXPECT_EQ(outcome.rounds, 1);
}

TEST_F(HouseDividerPlacerTest, MissingButtonsWinOverAnUnsettledReading) {
    // Both problems are present in the same reading. The empty step list shows that the missing
    // buttons are reported before the unsettled state is even logged.
    bar->buttonsShown = false;
    unsettled = {true};
    auto p = placer(4);
    const auto outcome = dispatch.run(p.place(target({5, 5})));
    EXPECT_EQ(outcome.problem, HouseDividerPlacer::noButtonsProblem);
    EXPECT_TRUE(steps.empty());
}

TEST_F(HouseDividerPlacerTest, TwoIconsSavedAtOneSpotEndThePlacementAtOnceWithTheirNames) {
    // Both now stand at 400. House 2's cut of 2 asks for a place between them, and no value is
    // both below and above 400, so the placer gives up before any write.
    bar->icons[2].value = bar->icons[1].value;  // b and c
    auto p = placer(4);
    const auto outcome = dispatch.run(p.place(target({5, 2})));
    EXPECT_FALSE(outcome.placed);
    EXPECT_EQ(outcome.problem, "b and c share one saved spot in macOS, so nothing can go between them. Choose a spot "
                               "left or right of them.");
    EXPECT_TRUE(bar->applied.empty());
}

TEST_F(HouseDividerPlacerTest, AVanishedIconMovesTheWantedWallToItsNearestSurvivorOnTheLeft) {
    // House 1's divider was wanted right of c. With c gone, b is the nearest icon left of it that
    // remains, so the cut falls from 3 to 2; House 2's cut after a stays 1. place() gets the old
    // target and must reach the same result.
    bar->icons.erase(bar->icons.begin() + 2);  // c is gone: a b d e
    const auto working = HouseDividerPlacer::carried(target({3, 1}), bar->layout());
    EXPECT_EQ(working.arrangement.cuts(), (std::vector<int>{2, 1}));
    auto p = placer(4);
    EXPECT_TRUE(dispatch.run(p.place(target({3, 1}))).placed);
}

TEST_F(HouseDividerPlacerTest, APutBackWritesOnceAndChecksTheResult) {
    auto p = placer(4);
    // 250 lies between c and d and 450 between a and b, which is what the cuts {3, 1} ask for.
    const auto outcome = dispatch.run(p.putBack({{HouseElement::divider(1), 250}, {HouseElement::divider(2), 450}}, target({3, 1})));
    EXPECT_TRUE(outcome.placed);
    EXPECT_EQ(outcome.rounds, 1);
    EXPECT_EQ(steps, (std::vector<std::string>{"  putting back: |2 → 450.0, |1 → 250.0"}));
    // 40 is right of e, so House 1 has five icons on its left instead of three. Although four
    // rounds are allowed, a put-back does not try again; House 2 keeps 450 from the call before
    // and is not complained about.
    const auto failed = dispatch.run(p.putBack({{HouseElement::divider(1), 40}}, target({3, 1})));
    EXPECT_FALSE(failed.placed);
    EXPECT_EQ(failed.rounds, 1);
    EXPECT_EQ(failed.problem, "The end of House 1 landed 2 icons too far right.");
}

// The order does not depend on the values or on how the input is listed, which keeps the logged
// lines predictable.
TEST(HouseDividerPlacerEntries, DividersFromTheHighestHouseDownThenIconsByName) {
    const auto entries = HouseDividerPlacer::sortedEntries({{HouseElement::item("z.icon"), 1},
                                                            {HouseElement::divider(1), 2},
                                                            {HouseElement::item("a.icon"), 3},
                                                            {HouseElement::divider(3), 4}});
    std::vector<HouseElement> order;
    for (const auto& [element, value] : entries) order.push_back(element);
    EXPECT_EQ(order, (std::vector<HouseElement>{HouseElement::divider(3), HouseElement::divider(1),
                                                HouseElement::item("a.icon"), HouseElement::item("z.icon")}));
}

}  // namespace
}  // namespace kelvory
