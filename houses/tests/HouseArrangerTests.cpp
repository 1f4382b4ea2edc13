/*
 * Checks how a HouseArranger reads the menu bar, takes edits as a draft, has them placed and gives
 * back the level it found. Time is virtual: nothing in the arranger's loop moves on until a test
 * advances `dispatch`, so delays can be checked to a fraction of a second. A test first sets what
 * the next reading or placement will meet (`bar`, `trusted`, `placer->onPlace`), then calls show()
 * or an edit, then advances the clock. The placer records the targets it receives and answers with
 * an outcome, and the tests compare that record with the arranger's phase, draft and notice and
 * with the manager's level and hold.
 */
#include <gtest/gtest.h>

#include "houses/tests/ArrangerTesting.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::otherIcon;
using testing::readingOf;
using Phase = HouseArranger::Phase;

// The shared bar has eight icons with walls at 4 and 2. Icons 0 and 1 are in house 2, icons 2 and
// 3 in house 1, and icons 4 to 7 are visible at level 0. The cuts expected in the tests below
// start from {4, 2}.
class HouseArrangerTest : public ::testing::Test, protected ArrangerFixture {
protected:
    // The two cuts match the two houses given to the fixture. A test that changes the number of
    // houses has to supply a reading with as many cuts.
    HouseArrangerTest() : ArrangerFixture(2) { bar = readingOf(8, {4, 2}); }

    // Shown with the houses closed before, and the first reading taken.
    void showClosed() {
        // The level has to drop before show(), because the hold remembers the level it found.
        // Tests that expect level 0 after the view is hidden rest on this order.
        manager->setLevel(0);
        dispatch.runUntilIdle();
        show();
    }
};

// With two houses, holding them open means level 2, while restoreLevel keeps the 0 from before.
// That stored value is what comes back once the view is hidden.
TEST_F(HouseArrangerTest, ShowingTheViewHoldsEveryHouseOpenAndHidingItRestoresTheLevel) {
    showClosed();
    ASSERT_TRUE(manager->arrangeHold());
    EXPECT_EQ(manager->arrangeHold()->restoreLevel, 0);
    EXPECT_EQ(manager->level(), 2);
    EXPECT_EQ(*arranger->phase, Phase::ready);
    EXPECT_EQ(*arranger->layout, bar);
    EXPECT_FALSE(*arranger->isApproximate);

    arranger->viewShown = false;
    // Clearing viewShown changes nothing by itself here. The loop has to run again to notice it,
    // release the hold and restore the level, and 0.3 seconds is enough for that.
    dispatch.fastForwardBy(0.3);
    EXPECT_FALSE(arranger->isLooping());
    EXPECT_FALSE(manager->arrangeHold());
    EXPECT_EQ(manager->level(), 0);
    EXPECT_EQ(*arranger->phase, Phase::idle);
}

TEST_F(HouseArrangerTest, WithoutAccessibilityNothingIsHeldUntilItIsGranted) {
    trusted = false;
    showClosed();
    EXPECT_EQ(*arranger->phase, Phase::needsAccess);
    EXPECT_FALSE(manager->arrangeHold());
    // Without access the bar is not read even once, so the missing hold is no side effect of a
    // failed reading.
    EXPECT_EQ(reads, 0);
    trusted = true;
    // No second show() is needed: the running loop finds the granted access by itself within a
    // second.
    dispatch.fastForwardBy(1.0);
    EXPECT_TRUE(manager->arrangeHold());
    EXPECT_EQ(manager->level(), 2);
    EXPECT_EQ(*arranger->phase, Phase::ready);
}

TEST_F(HouseArrangerTest, ReadingsComeAboutOnceASecondAndAnUnsettledOneKeepsThePictureOfTheSameIcons) {
    show();
    const int first = reads;
    dispatch.fastForwardBy(10);
    // The range allows for the time that the readings and the loop's own steps take, so ten
    // seconds may hold fewer than ten readings.
    EXPECT_GE(reads - first, 8);
    EXPECT_LE(reads - first, 10);

    auto moved = bar;
    // The icons stay the same and one of them shifts by 3 points, so the two readings differ in
    // position alone.
    moved.icons[0].icon.frame.origin.x += 3;
    bar = moved;
    settles = false;
    // At about one reading a second, 1.3 seconds lets a single reading of the moved bar in. The
    // second wait below brings the matching one.
    dispatch.fastForwardBy(1.3);
    EXPECT_EQ(arranger->lastRead(), moved);
    EXPECT_NE(*arranger->layout, moved);  // a single reading that differs from the last one has not settled
    dispatch.fastForwardBy(1.3);
    EXPECT_EQ(*arranger->layout, moved);  // the same twice: settled
}

// The nudges come at 0, 0.2 and 0.4 seconds, and each restarts the half-second wait. Wall 1 goes
// from 4 to 7, and the placer gets one target with the sum of the three steps instead of three
// targets.
TEST_F(HouseArrangerTest, QuickNudgesArePlacedOnceHalfASecondAfterTheLast) {
    show();
    for (int k = 0; k < 3; ++k) {
        arranger->nudgeWall(1, +1);
        // The clock stands still after the third nudge, so that lastNudge is the moment of that
        // nudge.
        if (k < 2) dispatch.fastForwardBy(0.2);
    }
    const double lastNudge = seconds();
    ASSERT_TRUE(arranger->draft.value());
    EXPECT_EQ(arranger->draft.value()->arrangement.cuts(), (std::vector<int>{7, 2}));
    // Stops as soon as the placer has been called, with a limit of 5 seconds. The time read next
    // is therefore the start of the placement, not its end.
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return !placer->placed.empty(); }, 5));
    EXPECT_GE(seconds() - lastNudge, 0.5);
    EXPECT_LT(seconds() - lastNudge, 0.75);
    ASSERT_EQ(placer->placed.size(), 1u);
    EXPECT_EQ(placer->placed[0].cuts, (std::vector<int>{7, 2}));
    EXPECT_EQ(placer->placed[0].keys, bar.houseIconKeys());
    EXPECT_EQ(*arranger->phase, Phase::placing);
    EXPECT_EQ(*arranger->progress, "Moving…");
    EXPECT_TRUE(manager->arrangeHold()->placing);

    // The placement takes one second of virtual time, the 1.0 in the report below. Draft, progress
    // and the hold's placing flag are cleared once it is over.
    dispatch.fastForwardBy(1.0);
    EXPECT_EQ(*arranger->phase, Phase::ready);
    EXPECT_FALSE(*arranger->draft);
    EXPECT_FALSE(*arranger->progress);
    EXPECT_FALSE(*arranger->notice);
    EXPECT_FALSE(manager->arrangeHold()->placing);
    EXPECT_EQ(*arranger->placementCount, 1);
    EXPECT_EQ(arranger->lastPlacement.value(), (HouseArranger::PlacementReport{true, 1, 1.0, std::nullopt, false}));
}

// Whether an unchanged edit leaves a draft depends on what came before it. With no draft yet,
// moving a wall to its own place creates none. Once a draft exists, going back to the bar's state
// keeps the draft, and that state is what it would place.
TEST_F(HouseArrangerTest, AnEditThatChangesNothingLeavesNoDraftAndKeepsTheNotice) {
    show();
    arranger->setNotice(HouseArranger::Notice{"Earlier", true, false});
    arranger->moveWall(1, 4);    // where it stands
    // This makes the cuts {4, 3}, a real change, so a draft begins.
    arranger->nudgeWall(2, +1);
    EXPECT_TRUE(*arranger->draft);
    arranger->moveWall(2, 2);  // back where the bar has it: the draft follows, placing that state
    EXPECT_EQ(arranger->draft.value()->arrangement.cuts(), (std::vector<int>{4, 2}));

    // A second fixture starts without a draft, which the first one can no longer show.
    ArrangerFixture other(2);
    // Both walls stand at 2, so house 1 is empty and wall 1 has no room to its left.
    other.bar = readingOf(8, {2, 2});
    other.show();
    other.arranger->setNotice(HouseArranger::Notice{"Earlier", true, false});
    other.arranger->moveWall(1, 2);
    other.arranger->nudgeWall(1, -1);  // against house 2's wall
    EXPECT_FALSE(*other.arranger->draft);
    EXPECT_FALSE(other.arranger->pending());
    EXPECT_EQ(other.arranger->notice.value()->text, "Earlier");
}

// The placer fails but leaves the stored divider values as they were. There is nothing to restore,
// so putBacks stays empty, yet the report still counts the bar as put back, and the level can
// return to 0 at the end.
TEST_F(HouseArrangerTest, AFailedMoveThatChangedNothingIsBackWhereItWasAndOffersARetry) {
    showClosed();
    placer->onPlace = [this](const HouseDividerPlacing::Target&) {
        return HouseDividerPlacing::Outcome{false, 4, bar, "Two icons are misplaced."};
    };
    arranger->moveIcon(0, 0);
    dispatch.fastForwardBy(2.0);
    ASSERT_EQ(placer->placed.size(), 1u);
    EXPECT_TRUE(placer->putBacks.empty());
    ASSERT_TRUE(*arranger->lastPlacement);
    EXPECT_TRUE(arranger->lastPlacement.value()->putBack);
    EXPECT_EQ(*arranger->notice,
              (HouseArranger::Notice{"Couldn't make that move: Two icons are misplaced. Everything is back where it "
                                     "was, so nothing changed. Try again, or ⌘-drag the icon in the menu bar instead.",
                                     true, true}));
    // The retry repeats the very target that failed, not one worked out anew from the bar.
    EXPECT_EQ(arranger->retryTarget(), placer->placed[0]);
    EXPECT_FALSE(arranger->keepOpenOnEnd());

    arranger->retry();
    EXPECT_FALSE(*arranger->notice);
    dispatch.fastForwardBy(0.2);
    EXPECT_EQ(placer->placed.size(), 2u);  // no half-second wait for a retry
    dispatch.fastForwardBy(1.0);

    arranger->viewShown = false;
    dispatch.fastForwardBy(0.3);
    EXPECT_EQ(manager->level(), 0);
}

// Here the failed placement has altered a stored divider value, so the arranger asks the placer to
// put it back. That fails as well, and from then on the houses stay open even after the view is
// hidden.
TEST_F(HouseArrangerTest, AFailedMoveWhoseValuesChangedIsPutBackAndTheSecondsCountThePutBack) {
    showClosed();
    const auto divider = HouseManager::dividerName(manager->houses()[0]);
    placer->onPlace = [&](const HouseDividerPlacing::Target&) {
        // Overwriting the backup value is what tells this failure from the one in the test above.
        // The put-back below carries 260, not the 999 written here.
        defaults->set(999.0, StatusItems::backupKey(divider));
        return HouseDividerPlacing::Outcome{false, 4, bar, std::nullopt};
    };
    placer->onPutBack = [this] { return HouseDividerPlacing::Outcome{false, 1, bar, "Still wrong."}; };
    arranger->moveWall(1, 6);
    dispatch.fastForwardBy(3.0);
    ASSERT_EQ(placer->putBacks.size(), 1u);
    EXPECT_EQ(placer->putBacks[0], (std::map<HouseElement, double>{{HouseElement::divider(1), 260.0}}));
    const auto report = arranger->lastPlacement.value();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->putBack);
    // One second for the placement and one for putting back. A placement that succeeds reports
    // 1.0.
    EXPECT_EQ(report->seconds, 2.0);
    // The placement gave no reason, so the notice uses a general one. The put-back's own "Still
    // wrong." does not appear in it.
    EXPECT_EQ(arranger->notice.value()->text,
              "Couldn't make that move: Kelvory couldn't confirm where its dividers are. Every house stays open until "
              "this is fixed. Try again, or ⌘-drag icons in the menu bar instead.");
    EXPECT_TRUE(arranger->keepOpenOnEnd());
    arranger->viewShown = false;
    dispatch.fastForwardBy(0.3);
    // The level before showing was 0. It is not restored, because keepOpenOnEnd() holds.
    EXPECT_EQ(manager->level(), 2);
}

TEST_F(HouseArrangerTest, AHouseWhoseDividerCannotBePlacedIsRemovedAgainWithoutARetry) {
    show();
    placer->onPlace = [this](const HouseDividerPlacing::Target&) {
        return HouseDividerPlacing::Outcome{false, 4, bar, "It didn't fit."};
    };
    arranger->addHouse();
    EXPECT_EQ(arranger->houses->size(), 3u);
    ASSERT_TRUE(*arranger->draft);
    // The new house gets the leftmost wall, at 0, so it starts empty and the other walls stay
    // where they are.
    EXPECT_EQ(arranger->draft.value()->arrangement.cuts(), (std::vector<int>{4, 2, 0}));
    // Shorter than the half-second wait for nudges: a new house is placed without that delay.
    dispatch.fastForwardBy(0.2);
    EXPECT_EQ(*arranger->progress, "Placing the new house…");
    ASSERT_EQ(placer->placed.size(), 1u);
    EXPECT_EQ(placer->placed[0].cuts, (std::vector<int>{4, 2, 0}));
    dispatch.fastForwardBy(2.1);  // the placement, then putting back what it moved
    EXPECT_EQ(placer->putBacks.size(), 1u);
    EXPECT_EQ(manager->houses().size(), 2u);
    EXPECT_EQ(arranger->houses->size(), 2u);
    EXPECT_EQ(*arranger->notice,
              (HouseArranger::Notice{
                  "Couldn't place the new house's divider, so the house was removed again. It didn't fit.", true,
                  false}));
    // The failed target has three cuts while two houses remain, and no retry is offered for it.
    EXPECT_FALSE(arranger->retryTarget());
}

TEST_F(HouseArrangerTest, ARefusedHouseLeavesTheManagersReason) {
    ArrangerFixture six(6);
    // Six houses need six cuts in the reading. Adding a seventh is refused by the manager, whose
    // text becomes the notice, and no draft is left behind.
    six.bar = readingOf(8, {6, 5, 4, 3, 2, 1});
    six.show();
    six.arranger->addHouse();
    EXPECT_EQ(*six.arranger->notice, (HouseArranger::Notice{"Kelvory has room for up to 6 houses.", true, false}));
    EXPECT_FALSE(*six.arranger->draft);
}

// Closing houses while the arranger holds them open ends the hold and drops the waiting edit, so
// the nudge is not placed later. There are two ways back: opening the houses again, or resume().
TEST_F(HouseArrangerTest, ClosingHousesFromTheMenuBarPausesUntilEveryHouseIsOpenOrTheUserResumes) {
    show();
    arranger->nudgeWall(1, +1);
    manager->setLevel(0);  // from the menu bar: ends the hold
    dispatch.fastForwardBy(0.2);
    EXPECT_EQ(*arranger->phase, Phase::paused);
    EXPECT_FALSE(*arranger->draft);
    EXPECT_FALSE(arranger->pending());
    EXPECT_TRUE(placer->placed.empty());

    manager->setLevel(2);  // every house open again from the menu bar
    dispatch.fastForwardBy(0.6);
    EXPECT_TRUE(manager->arrangeHold());
    EXPECT_EQ(*arranger->phase, Phase::ready);

    // One house open out of two is not enough to end the pause, even after 0.6 seconds.
    manager->setLevel(1);
    dispatch.fastForwardBy(0.6);
    EXPECT_EQ(*arranger->phase, Phase::paused);
    arranger->resume();
    // resume() changes the phase at once, but the hold is taken later, when the loop runs.
    EXPECT_EQ(*arranger->phase, Phase::reading);
    dispatch.fastForwardBy(0.6);
    ASSERT_TRUE(manager->arrangeHold());
    // The level to give back is the one found on resuming, 1, not the 2 from before the pause.
    EXPECT_EQ(manager->arrangeHold()->restoreLevel, 1);
    EXPECT_EQ(manager->level(), 2);
}

// During a placement the manager refuses the level change: it beeps and stays at 2. Hiding the
// view does not cut the placement short either. It finishes and is counted, and then the hold is
// released.
TEST_F(HouseArrangerTest, ClosingHousesDuringAPlacementBeepsAndHidingThePageWaitsForIt) {
    showClosed();
    arranger->moveWall(1, 5);
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return !placer->placed.empty(); }, 5));
    manager->setLevel(0);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(manager->level(), 2);
    arranger->viewShown = false;
    dispatch.fastForwardBy(1.5);
    EXPECT_EQ(*arranger->placementCount, 1);
    EXPECT_FALSE(manager->arrangeHold());
    EXPECT_EQ(manager->level(), 0);
}

TEST_F(HouseArrangerTest, AReadingThatArrivesWhileAnEditIsPendingOnlyUpdatesTheLastReading) {
    show();
    const auto shown = *arranger->layout;
    auto moved = bar;
    moved.icons[0].icon.frame.origin.x += 3;
    bar = moved;
    dispatch.fastForwardBy(1.2);  // one reading of the moved bar: not settled yet, so not shown
    ASSERT_EQ(arranger->lastRead(), moved);
    ASSERT_EQ(*arranger->layout, shown);
    // Making a reading last half a second opens a gap between its start and its arrival, in which
    // the nudge can fall.
    readSeconds = 0.5;  // the next one would settle
    const int before = reads;
    // `reads` goes up when a reading starts, so the loop stops here with the result still to come.
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return reads > before; }, 5));
    arranger->nudgeWall(1, +1);  // while the reading is under way
    // Long enough for the reading to arrive, while the edit still waits to be placed. Showing the
    // new layout now would change the picture under the user's draft.
    dispatch.fastForwardBy(0.5);
    EXPECT_EQ(arranger->lastRead(), moved);
    EXPECT_EQ(*arranger->layout, shown);
    EXPECT_TRUE(arranger->pending());
    EXPECT_TRUE(*arranger->draft);
}

// The placer reports success here, yet the notice comes from the manager's safety verdict. A
// placement that reached its target can still leave the buttons out of reach.
TEST_F(HouseArrangerTest, APlacementThatLeavesTheBarUnsafeKeepsEveryHouseOpen) {
    showClosed();
    placer->onPlace = [this](const HouseDividerPlacing::Target&) {
        packing->shifted[HouseManager::buttonsName] = -2000;  // the buttons went off the screen
        return HouseDividerPlacing::Outcome{true, 2, bar, std::nullopt};
    };
    arranger->moveWall(1, 6);
    dispatch.fastForwardBy(2.0);
    ASSERT_EQ(*arranger->placementCount, 1);
    // The verdict is asked for while the shift is still in place, so its text is the one the
    // notice was built from.
    const auto verdict = manager->safetyVerdict();
    ASSERT_NE(verdict.kind, SafetyVerdict::Kind::ok);
    EXPECT_EQ(*arranger->notice,
              (HouseArranger::Notice{HouseManager::verdictText(verdict) + " Everything stays visible until this is fixed.",
                                     true, false}));
    EXPECT_TRUE(arranger->keepOpenOnEnd());
    // The bar is in order again before the view is hidden, and the houses stay open all the same:
    // the end follows what was found after the placement.
    packing->shifted.clear();
    arranger->viewShown = false;
    dispatch.fastForwardBy(0.3);
    EXPECT_EQ(manager->level(), 2);
}

// Unlike hiding the view, stop() does not release the hold, and a later begin() does not start the
// loop again.
TEST_F(HouseArrangerTest, StopEndsForGoodAndLeavesTheHold) {
    show();
    arranger->stop();
    dispatch.fastForwardBy(1);
    EXPECT_EQ(*arranger->phase, Phase::idle);
    arranger->begin();
    dispatch.fastForwardBy(1);
    EXPECT_FALSE(arranger->isLooping());
    EXPECT_TRUE(manager->arrangeHold());
}

TEST_F(HouseArrangerTest, RemovingAHouseReadsTheBarAnewWithoutPlacing) {
    show();
    arranger->nudgeWall(1, +1);
    // The notice and the nudge are there to show that removing a house clears both, along with the
    // wait that would have placed the draft.
    arranger->setNotice(HouseArranger::Notice{"x", false, false});
    arranger->removeHouse(manager->houses()[1].id);
    EXPECT_EQ(manager->houses().size(), 1u);
    EXPECT_EQ(arranger->houses->size(), 1u);
    EXPECT_EQ(*arranger->phase, Phase::reading);
    EXPECT_FALSE(*arranger->draft);
    EXPECT_FALSE(arranger->pending());
    EXPECT_FALSE(*arranger->notice);
    // One house is left, so the next reading must have one cut.
    bar = readingOf(8, {4});
    dispatch.fastForwardBy(0.3);
    EXPECT_EQ(*arranger->phase, Phase::ready);
    EXPECT_TRUE(placer->placed.empty());
}

TEST_F(HouseArrangerTest, NamesNotesAndDropOptions) {
    show();
    arranger->rename(manager->houses()[0].id, "");
    arranger->rename(manager->houses()[1].id, "Tools");
    EXPECT_EQ(arranger->sectionName(0), "Always visible");
    EXPECT_EQ(arranger->sectionName(1), "House 1");
    EXPECT_EQ(arranger->sectionName(2), "Tools");
    // A number without a house still gets a name, made from the number itself.
    EXPECT_EQ(arranger->sectionName(7), "House 7");
    EXPECT_EQ(arranger->removalNote(manager->houses()[0].id), "Its icons become always visible.");
    EXPECT_EQ(arranger->removalNote(manager->houses()[1].id), "Its icons join , which opens first.");
    EXPECT_EQ(arranger->removalNote(UUID::random()), "");

    // Icon 6 is always visible (walls at 4 and 2): it can go into house 2 or house 1.
    EXPECT_EQ(arranger->iconDropOptions(6), (std::vector<HouseIconMove>{{2, 4}, {1, 2}}));
    // The second number fits the icons passed on the way. Icon 0 passes icon 1 to reach house 1,
    // and icons 1 to 3 to reach section 0. The options run from the leftmost section to the right
    // and leave out the icon's own.
    EXPECT_EQ(arranger->iconDropOptions(0), (std::vector<HouseIconMove>{{1, 1}, {0, 3}}));
    // With eight icons the last index is 7, so 8 gives no options and, below, no name.
    EXPECT_TRUE(arranger->iconDropOptions(8).empty());
    EXPECT_EQ(arranger->ownIconDropSections("kelvory.keepawake"), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(arranger->iconName(1), "App 1");
    EXPECT_EQ(arranger->iconName(8), std::nullopt);
}

TEST_F(HouseArrangerTest, RowsRunFromTheLeftmostSectionToTheButtonsThenWhatLiesRightOfThem) {
    // House 2's wall is at 0, so that house is empty and still gets a row. House 1 has app0 and
    // app1, and app2 and app3 lie right of its wall.
    bar = readingOf(4, {2, 0});
    bar.icons.push_back(otherIcon("kept", 100.0 + 30 * 3 + 12, MenuBarIconPlacement::keptVisibleByMacOS));
    bar.icons.push_back(otherIcon("clock", 1100, MenuBarIconPlacement::rightOfButtons));
    // Its position is the leftmost of them all, but a hidden icon gets no row. It is listed by
    // switchedOffIcons() instead.
    bar.icons.push_back(otherIcon("off", 10, MenuBarIconPlacement::hiddenByMacOS));
    // Its left edge at 1050 lies before the clock's 1100, and the rows right of the buttons follow
    // that order.
    bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans.readout"), {1050, 1080}, 150});
    show();
    auto target = arranger->target();
    ASSERT_TRUE(target);
    const auto rows = arranger->rows(*target);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"start.2", "start.1", "app0", "app1", "start.0", "app2", "app3", "kept",
                                             "buttons", "own.kelvory.fans.readout", "clock"}));
    using Row = HouseArrangeRow;
    // A drop on a start row lands in the section to its left: start.1 leads to section 2, start.0
    // to section 1. The leftmost row has no section before it, so start.2 leads to its own, and it
    // has no wall either.
    EXPECT_EQ(rows[0], (Row{"start.2", Row::SectionStart{2, std::nullopt}, 0, HouseItemSpot{0, 2, -1e9}}));
    EXPECT_EQ(rows[1], (Row{"start.1", Row::SectionStart{1, 2}, 0, HouseItemSpot{0, 2, 1e9}}));
    EXPECT_EQ(rows[2].dropCut, 0);
    EXPECT_EQ(rows[2].dropSlot, (HouseItemSpot{0, 1, 1e9}));
    EXPECT_EQ(std::get<Row::Icon>(rows[2].kind).section, 1);
    EXPECT_EQ(rows[4], (Row{"start.0", Row::SectionStart{0, 1}, 2, HouseItemSpot{2, 1, 1e9}}));
    EXPECT_EQ(rows[7].dropCut, 4);  // the kept icon sits right of every house-able icon
    EXPECT_EQ(std::get<Row::Icon>(rows[7].kind).index, std::nullopt);
    EXPECT_EQ(rows[8], (Row{"buttons", Row::Buttons{}, 4, HouseItemSpot{4, 0, 1e9}}));
    // Items right of the buttons cannot take a drop, so their rows have neither a cut nor a slot.
    EXPECT_EQ(rows[9].dropCut, std::nullopt);
    EXPECT_EQ(rows[10].dropSlot, std::nullopt);
    ASSERT_EQ(arranger->switchedOffIcons().size(), 1u);
    EXPECT_EQ(arranger->switchedOffIcons()[0].key, "off");
}

TEST_F(HouseArrangerTest, MenuExtrasAreDrawnAsSymbolsAndApplicationIconsAreCachedByBundle) {
    std::vector<std::int32_t> asked;
    // Replaces the fixture's arranger with one whose icon lookups are under the test's control.
    // `asked` records the processes that were looked up, which is how the cache shows.
    arranger = HouseArranger::make(manager, [&] {
        HouseArranger::Environment environment;
        environment.mainQueue = dispatch.mainQueue();
        environment.runningApplicationIcon = [&](std::int32_t pid) -> std::optional<FileIcon> {
            asked.push_back(pid);
            if (pid == 1) return FileIcon{"/Applications/One.app", 32, 32};
            return std::nullopt;
        };
        environment.installedApplicationIcon = [](const std::string& bundle) -> std::optional<FileIcon> {
            if (bundle == "com.example.installed") return FileIcon{"/Applications/Installed.app", 32, 32};
            return std::nullopt;
        };
        return environment;
    }());
    const MenuBarIcon wifi{.pid = 9, .bundleID = "com.apple.controlcenter", .identifier = "com.apple.menuextra.wifi"};
    EXPECT_EQ(arranger->appIcon(wifi), (HouseIconImage{"wifi", std::nullopt}));
    EXPECT_EQ(arranger->appIcon(wifi), (HouseIconImage{"wifi", std::nullopt}));
    // The symbol comes first: no process is looked up for an icon drawn that way.
    EXPECT_TRUE(asked.empty());
    // A menu extra whose symbol the system lacks is drawn as its application's icon.
    const MenuBarIcon battery{.pid = 9, .bundleID = "com.apple.controlcenter", .identifier = "com.apple.menuextra.battery"};
    // Process 9 has no icon and its bundle is not found as installed, so the general application
    // icon is the last resort.
    EXPECT_EQ(arranger->appIcon(battery).file, HouseArranger::applicationTypeIcon());

    const MenuBarIcon first{.pid = 1, .bundleID = "com.example.one", .identifier = "a"};
    const MenuBarIcon second{.pid = 2, .bundleID = "com.example.one", .identifier = "b"};
    EXPECT_EQ(arranger->appIcon(first).file, (FileIcon{"/Applications/One.app", 32, 32}));
    EXPECT_EQ(arranger->appIcon(second).file, (FileIcon{"/Applications/One.app", 32, 32}));
    // Process 2 does not appear: it shares its bundle with process 1, whose icon was already
    // cached. The 9 comes from the battery lookup.
    EXPECT_EQ(asked, (std::vector<std::int32_t>{9, 1}));
    const MenuBarIcon installed{.pid = 3, .bundleID = "com.example.installed"};
    // Process 3 gives no icon, so the installed application's icon is found by its bundle.
    EXPECT_EQ(arranger->appIcon(installed).file, (FileIcon{"/Applications/Installed.app", 32, 32}));
}

}  // namespace
}  // namespace kelvory
