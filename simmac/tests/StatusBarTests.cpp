/*
 * Drives one StatusBar through creation, hiding, naming, removal and config changes, then checks
 * the frames it computes and the preference keys it leaves behind. The fixture owns the preference
 * store and a hand-set time; a test seeds keys, calls the bar with that time and a DomainRef, and
 * reads results back by item id. Placement runs leftwards from kStart, beside two system items,
 * with smaller values first. A key has to be seeded before the create or show call that reads it,
 * since writing it later moves nothing.
 */
#include <gtest/gtest.h>

#include "simmac/StatusBar.hpp"

namespace kelvory::simmac {
namespace {

// With these numbers kStart is 1375, so an item 20 wide with the smallest value has its left edge
// at 1355.
constexpr double kScreenEnd = 1512;
constexpr double kBarBottom = 945;
constexpr double kBar = 37;
// The first item's left edge: right end minus the system items (100 + 37).
constexpr double kStart = kScreenEnd - 137;

// A bar with two system items (100 and 37 wide) at the right end, items owned by pid 7.
class StatusBarTest : public ::testing::Test {
protected:
    // The geometry goes in before the items because a square item takes its width from the bar's
    // height. The default config has to settle at once: most tests read frames at the same now_ at
    // which they made the items.
    StatusBarTest() : bar_(StatusBarConfig{}) {
        bar_.setGeometry(kScreenEnd, kBarBottom, kBar, now_);
        system({"Clock", 100});
        system({"BentoBox", kSquareLength});
    }

    struct Fixed {
        std::string name;
        double length;
    };

    // System items belong to owner 1 and use the "system" domain, so removing owner 7's items or
    // reading its keys doesn't touch them.
    void system(Fixed f) {
        StatusItemSpec spec{.owner = 1, .autosaveName = f.name, .length = f.length, .system = true};
        bar_.create(spec, {&prefs_, "system"}, now_);
    }

    // Writes the position key before create, which reads it. Without a value the bar has to choose
    // a spot itself, which is a case of its own in the tests below.
    int make(const std::string& name, double length = 20, std::optional<double> value = std::nullopt) {
        if (value) prefs_.write(domain_, StatusBar::positionKey(name), *value);
        return bar_.create({.owner = 7, .autosaveName = name, .length = length}, ref(), now_).id;
    }

    DomainRef ref() { return {&prefs_, domain_}; }
    // Throws when the item has no frame, so it suits only items that are visible and settled;
    // tests that expect no frame call bar_.frame directly.
    Rect frameOf(int id) { return bar_.frame(id, now_).value(); }

    // Declared before bar_, which is handed pointers to this store, so the store is built first
    // and destroyed last.
    InMemoryPreferenceDomains prefs_;
    std::string domain_ = "com.example.owner";
    double now_ = 10;
    StatusBar bar_;
};

TEST_F(StatusBarTest, SystemItemsStandAtTheRightEndInTheirOrder) {
    auto items = bar_.items();
    // The first item made is the rightmost: Clock spans 1412 to 1512 and BentoBox 1375 to 1412.
    EXPECT_EQ(bar_.frame(items[0]->id, now_), (Rect{kScreenEnd - 100, kBarBottom, 100, kBar}));
    EXPECT_EQ(bar_.frame(items[1]->id, now_), (Rect{kScreenEnd - 137, kBarBottom, 37, kBar}));  // square: bar height
}

struct PackingCase {
    const char* what;
    std::vector<double> values;   // in creation order; widths are 10, 20, 30, ...
    // Needs one entry for each entry in values, since the test indexes both with the same i.
    std::vector<double> minXs;    // expected left edges in creation order
    // GoogleTest finds this by name and prints the case's text instead of its raw bytes.
    friend void PrintTo(const PackingCase& c, std::ostream* os) { *os << c.what; }
};

class PackingTest : public StatusBarTest, public ::testing::WithParamInterface<PackingCase> {};

TEST_P(PackingTest, ItemsPackFromTheRightBySmallerValueFirst) {
    const auto& c = GetParam();
    std::vector<int> ids;
    // All items are made before any frame is read, because a later item with a smaller value
    // pushes earlier ones left.
    for (std::size_t i = 0; i < c.values.size(); ++i)
        ids.push_back(make("item" + std::to_string(i), 10.0 * static_cast<double>(i + 1), c.values[i]));
    // Traced for {10, -50, 30} with widths 10, 20, 30: -50 goes first and ends at kStart - 20, 10
    // follows at kStart - 30, and 30 lands at kStart - 60.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_DOUBLE_EQ(frameOf(ids[i]).x, c.minXs[i]) << c.what << " item " << i;
        EXPECT_DOUBLE_EQ(frameOf(ids[i]).y, kBarBottom);
        EXPECT_DOUBLE_EQ(frameOf(ids[i]).height, kBar);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rule, PackingTest,
    ::testing::Values(
        PackingCase{"one item touches the system items", {50}, {kStart - 10}},
        PackingCase{"greater value stands further left", {100, 200}, {kStart - 10, kStart - 30}},
        PackingCase{"creation order does not matter", {200, 100}, {kStart - 30, kStart - 20}},
        PackingCase{"only the order counts, not the distance", {5, 5000}, {kStart - 10, kStart - 30}},
        PackingCase{"values closer than 0.001 keep creation order", {100.0005, 100}, {kStart - 10, kStart - 30}},
        PackingCase{"values 0.002 apart are ordered", {100.002, 100}, {kStart - 30, kStart - 20}},
        PackingCase{"negative values stand rightmost", {10, -50, 30}, {kStart - 30, kStart - 20, kStart - 60}}),
    [](const ::testing::TestParamInfo<PackingCase>& info) { return "case" + std::to_string(info.index); });

// Traced from 1375: "right" starts at 1355, "huge" reaches from there to -8645, and "left" starts
// at -8675. Neither of the last two is cut to the screen or parked at its edge.
TEST_F(StatusBarTest, AHugeItemPushesEverythingLeftOfItOffScreenUnclipped) {
    const int right = make("right", 20, 10);
    const int huge = make("huge", 10000, 20);
    const int left = make("left", 30, 30);
    EXPECT_DOUBLE_EQ(frameOf(right).x, kStart - 20);
    EXPECT_EQ(frameOf(huge), (Rect{kStart - 10020, kBarBottom, 10000, kBar}));
    EXPECT_DOUBLE_EQ(frameOf(left).x, kStart - 10050);
    EXPECT_DOUBLE_EQ(frameOf(left).width, 30);
}

TEST_F(StatusBarTest, ItemsThatDoNotFitAreParkedJustOffTheLeftEdgeUnlessAStretchedItemPushesThem) {
    // From kStart (1375): 1000 and 300 fit; 100 would stand at -25 and 20 at -45.
    const int a = make("a", 1000, 10);
    const int b = make("b", 300, 20);
    const int c = make("c", 100, 30);
    const int d = make("d", 20, 40);
    EXPECT_DOUBLE_EQ(frameOf(a).x, kStart - 1000);
    EXPECT_DOUBLE_EQ(frameOf(b).x, kStart - 1300);
    // Packing would leave this item at -25 with 75 points still on screen, yet it is moved out
    // whole. Parked items may overlap: this one and the next both end at 0.
    EXPECT_EQ(frameOf(c), (Rect{-100, kBarBottom, 100, kBar}));  // right edge at the left edge
    EXPECT_EQ(frameOf(d), (Rect{-20, kBarBottom, 20, kBar}));

    // A stretched item between them: it and everything left of it stay where packing puts them.
    const int huge = make("huge", 10000, 35);
    // The stretched item's value, 35, falls between 30 and 40, so c stays to its right and remains
    // parked.
    EXPECT_EQ(frameOf(c), (Rect{-100, kBarBottom, 100, kBar}));
    // Packing goes on from the -25 where c would have stood, not from the -100 where it is parked.
    // Starting from the parked frame would put the stretched item at -10100.
    EXPECT_DOUBLE_EQ(frameOf(huge).x, -25 - 10000);
    EXPECT_DOUBLE_EQ(frameOf(d).x, -25 - 10020);
}

// Padding counts on both sides, so 4 adds 8 to a variable length, and the gap counts only when
// image and title are both there. Square and fixed lengths get no padding.
TEST_F(StatusBarTest, LengthsVariableSquareAndFixed) {
    StatusBarConfig config;
    config.padding = 4;
    config.characterWidth = 7;
    config.imageTitleGap = 3;
    bar_.setConfig(config);
    const auto& image = bar_.create({.owner = 7, .autosaveName = "i", .length = kVariableLength, .imageWidth = 18}, ref(), now_);
    const auto& both = bar_.create({.owner = 7, .autosaveName = "b", .length = kVariableLength, .title = "12°", .imageWidth = 16}, ref(), now_);
    const auto& given = bar_.create({.owner = 7, .autosaveName = "g", .length = kVariableLength, .contentWidth = 40}, ref(), now_);
    const auto& square = bar_.create({.owner = 7, .autosaveName = "s", .length = kSquareLength}, ref(), now_);
    const auto& five = bar_.create({.owner = 7, .autosaveName = "f", .length = 5}, ref(), now_);
    EXPECT_DOUBLE_EQ(bar_.widthOf(image), 18 + 8);
    // The degree sign takes two bytes in UTF-8, so counting bytes would give four characters and a
    // width 7 too large: 55 instead of 48.
    EXPECT_DOUBLE_EQ(bar_.widthOf(both), 16 + 3 + 3 * 7 + 8);  // "12°" is three characters
    EXPECT_DOUBLE_EQ(bar_.widthOf(given), 48);
    EXPECT_DOUBLE_EQ(bar_.widthOf(square), kBar);
    EXPECT_DOUBLE_EQ(bar_.widthOf(five), 5);
}

TEST_F(StatusBarTest, ValueIsReadOnlyWhenTheItemIsMadeOrShownAgain) {
    const int a = make("a", 20, 100);
    const int b = make("b", 20, 200);
    const double aBefore = frameOf(a).x;
    // 300 would put a to the left of b, at 200, so a bar that watched the key would move it here.
    prefs_.write(domain_, StatusBar::positionKey("a"), 300.0);
    EXPECT_DOUBLE_EQ(frameOf(a).x, aBefore) << "writing the key while shown moves nothing";

    bar_.setVisible(a, false, ref(), now_);
    EXPECT_FALSE(bar_.frame(a, now_).has_value()) << "hidden items have no frame";
    EXPECT_DOUBLE_EQ(frameOf(b).x, kStart - 20) << "the others close the gap";
    // Showing reads the key again and finds 300, so b now comes first at 1355 and a follows at
    // 1335.
    bar_.setVisible(a, true, ref(), now_);
    EXPECT_DOUBLE_EQ(frameOf(a).x, kStart - 40);
    EXPECT_DOUBLE_EQ(frameOf(b).x, kStart - 20);
    EXPECT_DOUBLE_EQ(bar_.find(a)->value, 300);
}

TEST_F(StatusBarTest, HidingAndShowingRecordsVisibility) {
    const int a = make("a", 20, 100);
    bar_.setVisible(a, false, ref(), now_);
    EXPECT_EQ(prefs_.boolean(domain_, StatusBar::visibleKey("a")), false);
    bar_.setVisible(a, true, ref(), now_);
    EXPECT_EQ(prefs_.boolean(domain_, StatusBar::visibleKey("a")), true);
}

TEST_F(StatusBarTest, AnItemSavedAsNotVisibleComesUpHidden) {
    // Written before make, since create is where the saved visibility is taken up. The position
    // key is present too, so its absence can't be why the item has no frame.
    prefs_.write(domain_, StatusBar::visibleKey("quiet"), false);
    const int quiet = make("quiet", 20, 100);
    EXPECT_FALSE(bar_.find(quiet)->visible);
    EXPECT_FALSE(bar_.frame(quiet, now_).has_value());
}

TEST_F(StatusBarTest, AnItemWithoutValueGoesLeftOfAllAndItsSpotIsSaved) {
    make("a", 20, 100);
    make("b", 20, 5000);
    const int fresh = make("fresh", 20);
    EXPECT_DOUBLE_EQ(frameOf(fresh).x, kStart - 60);
    const auto saved = prefs_.number(domain_, StatusBar::positionKey("fresh"));
    ASSERT_TRUE(saved.has_value());
    // The saved value has to exceed the greatest one on the bar. The value its geometry gives
    // would be 1512 - 1325 - 17 = 170, which is less than b's 5000 and would put the item between
    // a and b when shown again.
    EXPECT_GT(*saved, 5000);
    // Shown again, it stays at the left end.
    bar_.setVisible(fresh, false, ref(), now_);
    bar_.setVisible(fresh, true, ref(), now_);
    EXPECT_DOUBLE_EQ(frameOf(fresh).x, kStart - 60);
}

TEST_F(StatusBarTest, AnItemWithoutValueOnAnEmptyBarGetsItsGeometricValue) {
    // Mid x is 1365, so the saved value is 1512 - 1365 - 17 = 130.
    const int fresh = make("fresh", 20);
    // value = screen end − mid x − 17
    EXPECT_DOUBLE_EQ(*prefs_.number(domain_, StatusBar::positionKey("fresh")), kScreenEnd - (kStart - 10) - 17);
    EXPECT_DOUBLE_EQ(frameOf(fresh).x, kStart - 20);
}

TEST_F(StatusBarTest, AConfiguredDefaultSpotIsUsedAndSaved) {
    StatusBarConfig config;
    // 150 falls between the two seeded values, so the new item lands between a and b rather than
    // at the left end.
    config.defaultPosition = 150;
    bar_.setConfig(config);
    const int a = make("a", 20, 100);
    const int b = make("b", 20, 200);
    const int fresh = make("fresh", 20);
    EXPECT_DOUBLE_EQ(frameOf(a).x, kStart - 20);
    EXPECT_DOUBLE_EQ(frameOf(fresh).x, kStart - 40);
    EXPECT_DOUBLE_EQ(frameOf(b).x, kStart - 60);
    EXPECT_EQ(prefs_.number(domain_, StatusBar::positionKey("fresh")), 150);
}

TEST_F(StatusBarTest, RemovingClearsThePositionKeyButAProcessExitDoesNot) {
    const int a = make("a", 20, 100);
    make("b", 20, 200);
    bar_.remove(a, ref(), now_);
    EXPECT_FALSE(prefs_.read(domain_, StatusBar::positionKey("a")).has_value());
    // Only b is left for owner 7, since a is already gone. This call gets no DomainRef, and b's
    // key still holds 200 afterwards.
    EXPECT_EQ(bar_.removeOwnedBy(7, now_).size(), 1u);
    EXPECT_EQ(prefs_.number(domain_, StatusBar::positionKey("b")), 200);
    EXPECT_EQ(bar_.items().size(), 2u);  // the system's items stay
}

// The number comes from a count for each owner: owner 7 gets 0 and 1, and owner 8 starts at 0
// again.
TEST_F(StatusBarTest, UnnamedItemsAreNumberedPerOwner) {
    const auto& first = bar_.create({.owner = 7}, ref(), now_);
    const auto& second = bar_.create({.owner = 7}, ref(), now_);
    const auto& other = bar_.create({.owner = 8}, {&prefs_, "other"}, now_);
    EXPECT_EQ(first.autosaveName, "Item-0");
    EXPECT_EQ(second.autosaveName, "Item-1");
    EXPECT_EQ(other.autosaveName, "Item-0");
}

TEST_F(StatusBarTest, NamingAnItemTakesUpTheSavedValueOfTheName) {
    prefs_.write(domain_, StatusBar::positionKey("kelvory.buttons"), 300.0);
    const int low = make("low", 20, 100);
    const int item = bar_.create({.owner = 7, .length = 20}, ref(), now_).id;  // Item-0, left end
    const int high = make("high", 20, 200);
    // Naming switches the item to the key saved under the new name. Its 300 exceeds 100 and 200,
    // so the three left edges are 1355, 1335 and 1315.
    bar_.setAutosaveName(item, "kelvory.buttons", ref(), now_);
    EXPECT_DOUBLE_EQ(frameOf(low).x, kStart - 20);
    EXPECT_DOUBLE_EQ(frameOf(high).x, kStart - 40);
    EXPECT_DOUBLE_EQ(frameOf(item).x, kStart - 60);
}

TEST_F(StatusBarTest, FramesCatchUpAfterTheSettleDelay) {
    StatusBarConfig config;
    config.settleDelay = 0.5;
    bar_.setConfig(config);
    const int a = make("a", 20, 100);
    EXPECT_FALSE(bar_.frame(a, now_).has_value()) << "a new item has no frame until the bar settles";
    // The delay counts as over at exactly 0.5 after the change.
    EXPECT_DOUBLE_EQ(bar_.frame(a, now_ + 0.5)->x, kStart - 20);

    now_ += 1;
    prefs_.write(domain_, StatusBar::positionKey("a"), 300.0);
    make("b", 20, 200);
    // Each change starts the delay afresh. The last one is at 11.3, so the bar settles at 11.8;
    // counted from b's creation at 11.0 it would already have settled by the check at 11.7. Until
    // then a keeps its old frame, although it was hidden for a moment and now has the value 300.
    bar_.setVisible(a, false, ref(), now_ + 0.2);
    bar_.setVisible(a, true, ref(), now_ + 0.3);
    EXPECT_DOUBLE_EQ(bar_.frame(a, now_ + 0.7)->x, kStart - 20) << "still the frame from before the changes";
    EXPECT_DOUBLE_EQ(bar_.frame(a, now_ + 0.8)->x, kStart - 40);
}

// The whole bar's frames from one layout are what each item's own frame says, at every moment:
// settling, hidden, removed, a bar that never settles.
TEST_F(StatusBarTest, AllFramesAtOnceAreEachItemsFrame) {
    // Compares in both directions: an item has a frame exactly when the map has its id, and the
    // count at the end catches map entries that belong to no item. The first ASSERT stops the
    // lambda before it could read past the map's end, but it doesn't end the test itself.
    auto expectSame = [&](double at, const char* when) {
        const auto all = bar_.frames(at);
        std::size_t framed = 0;
        for (const auto* item : bar_.items()) {
            const auto one = bar_.frame(item->id, at);
            const auto found = all.find(item->id);
            ASSERT_EQ(one.has_value(), found != all.end()) << when << ": item " << item->autosaveName;
            if (!one) continue;
            ++framed;
            EXPECT_EQ(one->x, found->second.x) << when << ": item " << item->autosaveName;
            EXPECT_EQ(one->width, found->second.width) << when << ": item " << item->autosaveName;
        }
        EXPECT_EQ(framed, all.size()) << when << ": a frame of no item";
    };
    StatusBarConfig config;
    config.settleDelay = 0.5;
    bar_.setConfig(config);
    const int a = make("a", 20, 100);
    make("b", 30, 200);
    expectSame(now_, "before the bar settles");
    expectSame(now_ + 0.6, "settled");
    now_ += 1;
    bar_.setVisible(a, false, ref(), now_);
    const int c = make("c", 25, 150);
    expectSame(now_ + 0.2, "settling after a hide and a new item");
    expectSame(now_ + 0.6, "settled after a hide and a new item");
    bar_.remove(c, ref(), now_ + 1);
    expectSame(now_ + 1.1, "settling after a removal");
    config.neverSettles = true;
    bar_.setConfig(config);
    expectSame(now_ + 3.13, "never settling");
}

TEST_F(StatusBarTest, ABarThatNeverSettlesMovesEveryFrameEachEighthOfASecond) {
    const int a = make("a", 20, 100);
    StatusBarConfig config;
    config.neverSettles = true;
    bar_.setConfig(config);
    const double x = kStart - 20;
    // Each eighth of a second adds 2 points. 10.13 is one step past 10, 11.01 is eight steps (16
    // points) and 14.99 is thirty-nine (78 points).
    EXPECT_DOUBLE_EQ(bar_.frame(a, 10.01)->x, x);
    EXPECT_DOUBLE_EQ(bar_.frame(a, 10.13)->x, x + 2);
    EXPECT_DOUBLE_EQ(bar_.frame(a, 11.01)->x, x + 16);
    EXPECT_DOUBLE_EQ(bar_.frame(a, 14.99)->x, x + 78);
    // The shift isn't kept in the item: with the setting off, the same moment 11.01 gives the
    // plain x again.
    config.neverSettles = false;
    bar_.setConfig(config);
    EXPECT_DOUBLE_EQ(bar_.frame(a, 11.01)->x, x);
}

}  // namespace
}  // namespace kelvory::simmac

namespace kelvory::simmac {
namespace {

TEST_F(StatusBarTest, ARemovedItemsKeyGoesUnlessTheBarKeepsIt) {
    // make writes the key anew in each round, so the second round doesn't depend on what the first
    // one left.
    for (bool keep : {false, true}) {
        StatusBarConfig config;
        config.keepPositionOnRemoval = keep;
        bar_.setConfig(config);
        const int id = make("gone", 20, 250);
        bar_.remove(id, ref(), now_);
        EXPECT_EQ(prefs_.number(domain_, StatusBar::positionKey("gone")).has_value(), keep) << keep;
    }
}

TEST_F(StatusBarTest, HidingRewritesTheKeyOnlyWhenTheBarDoesSo) {
    for (bool rewrite : {false, true}) {
        StatusBarConfig config;
        config.rewritePositionOnHide = rewrite;
        bar_.setConfig(config);
        // Each round uses its own name, so the rounds share no key. The first round's item stays
        // hidden and takes no room, and both items therefore stand at 1355.
        const int id = make(rewrite ? "rewritten" : "kept", 20, 250);
        // Taken before hiding, because a hidden item has no frame. Its mid x of 1365 gives 130
        // when the key is rewritten, against the seeded 250.
        const auto frame = frameOf(id);
        bar_.setVisible(id, false, ref(), now_);
        EXPECT_EQ(prefs_.number(domain_, StatusBar::positionKey(rewrite ? "rewritten" : "kept")),
                  rewrite ? kScreenEnd - (frame.x + frame.width / 2) - 17 : 250)
            << rewrite;
    }
}

TEST_F(StatusBarTest, ValuesFromPositionsFollowThePlacementRuleAndKeepTheOrder) {
    const int far = make("far", 20, 900);
    const int near = make("near", 30, 10);
    const auto before = std::make_pair(frameOf(far), frameOf(near));
    // Replaces each item's value with the one its place gives. near spans 1345 to 1375 and goes
    // from 10 to 135; far spans 1325 to 1345 and goes from 900 to 160. The order stays the same,
    // so no frame may move.
    bar_.valuesFromPositions([&](int) { return ref(); }, now_);
    EXPECT_EQ(std::make_pair(frameOf(far), frameOf(near)), before);
    for (int id : {far, near}) {
        const auto frame = frameOf(id);
        const double expected = kScreenEnd - (frame.x + frame.width / 2) - 17;
        EXPECT_EQ(bar_.find(id)->value, expected);
        EXPECT_EQ(prefs_.number(domain_, StatusBar::positionKey(bar_.find(id)->autosaveName)), expected);
    }
}

}  // namespace
}  // namespace kelvory::simmac
