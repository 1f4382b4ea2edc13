// The editing commands over a real arranger and house manager in virtual time: the bar's readings
// and the divider placer are fakes that answer at once (a placement takes a second).
#include <gtest/gtest.h>

#include <limits>

#include "houses/tests/ArrangerTesting.hpp"
#include "menubar-page/control/MenuBarControl.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::readingOf;
using Phase = HouseArranger::Phase;
using Outcome = HouseDividerPlacing::Outcome;
using Reply = std::expected<ControlValue, ControlError>;

// The reply to an edit whose target is already met. It is a success, not an error, and comes
// without a placement report because nothing was placed.
ControlValue unchanged() {
    return ControlValue::object({{"changed", false}, {"note", "Already like that: nothing to move."}});
}

// The arranger's fixture with the commands over it.
class ControlFixture : public ArrangerFixture {
public:
    ControlFixture(int houses, MenuBarLiveLayout reading) : ArrangerFixture(houses) {
        // The reading the fake bar gives. Tests assign it again later to show the page a bar that
        // has changed.
        bar = std::move(reading);
        MenuBarSystem system;
        system.clock = &dispatch.clock();
        // One control serves the whole test. Its callbacks fetch the manager and arranger at each
        // call and hold a bare pointer to the fixture, so it must not be used after the fixture is
        // gone.
        control = std::make_shared<MenuBarControl>(MenuBarControl::Environment{
            .system = system, .defaults = defaults.get(), .statusItems = statusItems,
            .houses = [this] { return manager; }, .arranger = [this] { return arranger; }});
    }

    // Starts a command and returns at once, which lets a test act while the command is still
    // waiting. The result is shared with the spawned task and stays empty until the reply arrives.
    std::shared_ptr<TaskResult<Reply>> start(std::string command, ControlArguments values) {
        auto result = std::make_shared<TaskResult<Reply>>();
        spawn(dispatch.mainQueue(), control->handle(std::move(command), std::move(values)), result);
        return result;
    }
    // Starts a command and fast-forwards until it replies. The limit of 120 virtual seconds leaves
    // ample room for the 10 seconds a command waits on a busy page.
    Reply run(std::string command, ControlArguments values = {}) {
        auto result = start(std::move(command), std::move(values));
        EXPECT_TRUE(dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 120));
        return result->take();
    }
    // The walls of the latest placement, house 1 first, or an empty list when nothing has been
    // placed.
    std::vector<int> placedCuts() const { return placer->placed.empty() ? std::vector<int>{} : placer->placed.back().cuts; }

    std::shared_ptr<MenuBarControl> control;
};

// Two houses over eight icons: house 2's wall at gap 2, house 1's at gap 4, and two of the
// application's own icons right of the buttons.
MenuBarLiveLayout twoHouses() {
    // Gap n lies to the left of icon n, counted from 0. With walls at 4 and 2, house 2 holds App 0
    // and 1, house 1 holds App 2 and 3, and App 4 to 7 are always visible.
    auto reading = readingOf(8, {4, 2});
    // The icon further right is added first, so neither the order in this list nor the alphabet
    // gives the order on screen.
    reading.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans"), {1100, 1120}, 150});
    reading.own.push_back({MenuBarOwnItem::Role::other("kelvory.keepawake"), {1060, 1080}, 160});
    return reading;
}

class MenuBarMovesTest : public ::testing::Test, protected ControlFixture {
protected:
    MenuBarMovesTest() : ControlFixture(2, twoHouses()) {}
};

// Each row puts the page into a state in which no edit can start and expects the same answer from
// all four editing commands.
TEST_F(MenuBarMovesTest, EditsNeedTheMenuBarPageReadyAndSayWhy) {
    struct Case {
        Phase phase;
        bool reading;
        std::optional<std::string> progress;
        // The seconds a command is expected to wait before it gives up.
        double waited;
        std::string text;
    };
    // The text in brackets for a busy page is its progress when there is one ("Moving…") and
    // otherwise a wording for the phase ("reading the menu bar").
    for (const auto& c : std::vector<Case>{
             {Phase::idle, true, std::nullopt, 0,
              "Open Settings \u203a Menu Bar first (settings open menubar): moves are made while that page holds every house "
              "open."},
             {Phase::needsAccess, true, std::nullopt, 0, "Kelvory needs Accessibility to read the menu bar."},
             {Phase::paused, true, std::nullopt, 0,
              "A house is closed, so the page can't arrange. Open every house first (menubar open)."},
             {Phase::ready, false, std::nullopt, 0, "The page has no reading of the menu bar yet."},
             {Phase::reading, true, std::nullopt, 10, "The page is still busy (reading the menu bar). Try again in a moment."},
             {Phase::placing, true, "Moving\u2026", 10, "The page is still busy (Moving\u2026). Try again in a moment."},
         }) {
        // The page's loop isn't running, so the phase stays as set.
        arranger->phase.set(c.phase);
        arranger->progress.set(c.progress);
        // Being ready is not enough: the fourth row has the right phase but no reading, and
        // without one there are no gaps to work with.
        arranger->layout.set(c.reading ? std::optional(bar) : std::nullopt);
        // One set of words covers all four commands. "App 0" is not one of the application's own
        // icons, yet "own" answers with the page's state, so the page is checked before the name
        // is looked up.
        const ControlArguments words{.arguments = {{"house", "1"}, {"gap", "6"}, {"name", "App 0"}, {"action", "add"}}};
        for (const char* command : {"wall", "icon", "own", "houses"}) {
            const double before = seconds();
            EXPECT_EQ(run(command, words), std::unexpected(ControlError::failed(c.text))) << command << ": " << c.text;
            // Only a busy page is waited for, 10 s on the monotonic clock.
            EXPECT_NEAR(seconds() - before, c.waited, 0.3) << command;
        }
    }
    // None of the refused edits may have reached the placer.
    EXPECT_TRUE(placer->placed.empty());
}

TEST_F(MenuBarMovesTest, AWallMovesAsFarAsTheOtherWallsLetIt) {
    // Brings the page up. Without it the edits below would be refused as in the test above.
    show();
    // "visible" names no wall, so "wall" does not take it, though "icon" and "own" do.
    EXPECT_EQ(run("wall", {.arguments = {{"house", "visible"}, {"gap", "2"}}}),
              std::unexpected(ControlError::usage("house must be 1\u20262.")));
    EXPECT_EQ(run("wall", {.arguments = {{"house", "1"}, {"gap", " 2"}}}),
              std::unexpected(ControlError::usage("gap must be a number \u2265 0.")));
    // A wall may go as far as its neighbours or the end of the bar. House 1's wall lies between
    // house 2's at 2 and the end at 8; house 2's lies between the left end at 0 and house 1's at
    // 4.
    EXPECT_EQ(run("wall", {.arguments = {{"house", "1"}, {"gap", "1"}}}),
              std::unexpected(ControlError::usage("House 1's wall can go from gap 2 to 8 (it can't pass the other walls).")));
    EXPECT_EQ(run("wall", {.arguments = {{"house", "2"}, {"gap", "5"}}}),
              std::unexpected(ControlError::usage("House 2's wall can go from gap 0 to 4 (it can't pass the other walls).")));

    // Where it already is: nothing to place and nothing waited for.
    const double before = seconds();
    // House 1's wall is at gap 4 already.
    EXPECT_EQ(run("wall", {.arguments = {{"house", "1"}, {"gap", "4"}}}), unchanged());
    EXPECT_LT(seconds() - before, 0.1);
    EXPECT_TRUE(placer->placed.empty());

    // A limit is allowed; the reply is the placement's report once it ends.
    const auto moved = run("wall", {.arguments = {{"house", "1"}, {"gap", "8"}}});
    ASSERT_TRUE(moved) << moved.error().text;
    // The fake placer takes one second and that is what is reported; the half second an edit is
    // held back beforehand is not counted.
    EXPECT_EQ(*moved, ControlValue::object({{"changed", true},
                                            {"placed", true},
                                            {"rounds", 1},
                                            {"seconds", ControlValue::number(1)},
                                            {"problem", nullptr},
                                            {"putBack", false}}));
    // House 1's wall went to 8 and house 2's stayed at 2. A placement lists every wall, not just
    // the moved one.
    EXPECT_EQ(placedCuts(), (std::vector<int>{8, 2}));
}

TEST_F(MenuBarMovesTest, AFailedPlacementFailsTheCommandWithTheBestTextThereIs) {
    show();
    // Replaces the fake's answer: four rounds, not placed, and the bar read as it was before.
    placer->onPlace = [this](const HouseDividerPlacing::Target&) {
        return Outcome{false, 4, bar, "Divider 1 wouldn't stay."};
    };
    const auto failed = run("wall", {.arguments = {{"house", "1"}, {"gap", "6"}}});
    ASSERT_FALSE(failed);
    // A throwaway error supplies the kind to compare with. The text is checked separately below.
    EXPECT_EQ(failed.error().kind, ControlError::failed("").kind);
    // The arranger's notice when it shows one: it says what was put back.
    ASSERT_TRUE(*arranger->notice);
    EXPECT_EQ(failed.error().text, (*arranger->notice)->text);
    // Just the start is pinned down, which holds the placer's own problem; what follows it is left
    // open.
    EXPECT_TRUE(failed.error().text.starts_with("Couldn't make that move: Divider 1 wouldn't stay.")) << failed.error().text;
}

TEST_F(MenuBarMovesTest, AMoveThatPlacedButLeftTheBarUnsafeCarriesTheNotice) {
    show();
    // The placement itself succeeds, but the screen has changed by the time it ends, so the safety
    // check that follows fails. The command still has to count as a success and pass the warning
    // on.
    placer->onPlace = [this](const HouseDividerPlacing::Target&) {
        packing->screenMaxX = 100;  // the buttons end up off the screen
        return Outcome{true, 2, bar, std::nullopt};
    };
    const auto moved = run("wall", {.arguments = {{"house", "1"}, {"gap", "6"}}});
    ASSERT_TRUE(moved) << moved.error().text;
    ASSERT_TRUE(*arranger->notice);
    // "notice" is an extra member beside the usual report; the plain successful move above is
    // compared in full and has none.
    EXPECT_EQ(*moved->member("notice"), ControlValue((*arranger->notice)->text));
    EXPECT_TRUE((*arranger->notice)->text.ends_with("Everything stays visible until this is fixed.")) << (*arranger->notice)->text;
    EXPECT_EQ(*moved->member("rounds"), ControlValue(2));
    EXPECT_EQ(*moved->member("changed"), ControlValue(true));
}

TEST_F(MenuBarMovesTest, AMoveThatTheClosingPageCutsShortNamesThePhase) {
    show();
    // Started without waiting for the reply, because the page has to close while the command is
    // pending.
    auto result = start("wall", {.arguments = {{"house", "1"}, {"gap", "6"}}});
    dispatch.fastForwardBy(0.1);  // the edit waits half a second for more before it is placed
    // If the command had already replied, closing the page would prove nothing.
    ASSERT_FALSE(result->value);
    // The page closes 0.1 s into the half-second hold, so the edit is dropped before it reaches
    // the placer. The command must notice this and not wait for a report that will not come.
    arranger->viewShown = false;
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 120));
    EXPECT_EQ(result->take(), std::unexpected(ControlError::failed(
                                  "The move didn't finish (page: idle). Run 'menubar state' to see where things are.")));
    EXPECT_TRUE(placer->placed.empty());
}

TEST_F(MenuBarMovesTest, AnEditWhileThePageIsPlacingWaitsForItAndThenMoves) {
    show();
    // Left pending on purpose: the second command is given 0.1 s later, while the page still has
    // this edit in hand.
    auto first = start("wall", {.arguments = {{"house", "1"}, {"gap", "6"}}});
    dispatch.fastForwardBy(0.1);
    const auto second = run("wall", {.arguments = {{"house", "2"}, {"gap", "1"}}});
    // Fast-forwarding for the second command carried the first to its end as well, so its result
    // must be there by now.
    ASSERT_TRUE(first->value);
    EXPECT_TRUE(first->take());
    ASSERT_TRUE(second) << second.error().text;
    ASSERT_EQ(placer->placed.size(), 2u);
    // The second starts from the picture the first placement left: the fake bar as it was.
    EXPECT_EQ(placedCuts(), (std::vector<int>{4, 1}));
}

TEST_F(MenuBarMovesTest, IconsAreNamedAsStateListsThem) {
    // This reading is passed straight to the matcher and not shown on the page, so show() is not
    // needed.
    auto reading = readingOf(4, {2});
    const auto rename = [&](int i, std::string bundle, std::string app, std::string label) {
        reading.icons[i].icon.bundleID = std::move(bundle);
        reading.icons[i].icon.appName = std::move(app);
        reading.icons[i].icon.label = std::move(label);
    };
    // Two applications are called Clock. The one without a label is listed as plain "Clock", the
    // other as "Clock (Berlin)". The Control Centre icon is listed by its label up to the comma,
    // so "Wi‑Fi, connected" becomes "Wi‑Fi".
    rename(0, "com.example.clock", "Clock", "");
    rename(1, "com.apple.controlcenter", "Control Centre", "Wi\u2011Fi, connected");
    rename(2, "com.example.clock2", "Clock", "Berlin");
    rename(3, "com.example.notes", "Notes", "");
    const std::string list = " One of: Clock, Wi\u2011Fi, Clock (Berlin), Notes.";
    struct Case {
        std::string name;
        std::expected<int, std::string> result;
    };
    const auto fails = [](std::string text) { return std::unexpected(std::move(text)); };
    // An icon can be named as listed, by application and full label, or by application alone if
    // that singles it out. Case matters, so "notes" does not find Notes.
    for (const auto& c : std::vector<Case>{
             {"Notes", 3},
             {"Wi\u2011Fi", 1},
             {"Control Centre (Wi\u2011Fi, connected)", 1},
             {"Control Centre", 1},
             {"Clock (Berlin)", 2},
             // The name state lists finds its icon, though it is the other clock's application too.
             {"Clock", 0},
             {"notes", fails("'notes' matches 0 icons that can go in a house." + list)},
         }) {
        const auto got = MenuBarControl::matchHouseIcon(c.name, &reading);
        if (c.result) {
            EXPECT_EQ(got, *c.result) << c.name;
        } else {
            EXPECT_EQ(got, std::unexpected(ControlError::usage(c.result.error()))) << c.name;
        }
    }
    // Without a reading there are no icons at all: the name matches none and the list in the
    // message is empty.
    EXPECT_EQ(MenuBarControl::matchHouseIcon("Notes", nullptr),
              std::unexpected(ControlError::usage("'Notes' matches 0 icons that can go in a house. One of: .")));
}

TEST_F(MenuBarMovesTest, AnIconMovesTheWallsToIt) {
    show();
    EXPECT_EQ(run("icon", {.arguments = {{"name", "App 9"}, {"house", "1"}}}),
              std::unexpected(ControlError::usage("'App 9' matches 0 icons that can go in a house. One of: App 0, App 1, App 2, "
                                                  "App 3, App 4, App 5, App 6, App 7.")));
    // App 3 lies between the walls at 2 and 4, so it is in house 1 already.
    EXPECT_EQ(run("icon", {.arguments = {{"name", "App 3"}, {"house", "1"}}}), unchanged());
    // House "0" means always visible, which is right of every wall.
    const auto moved = run("icon", {.arguments = {{"name", "App 0"}, {"house", "0"}}});
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(*moved->member("changed"), ControlValue(true));
    // App 0 is the leftmost icon, so both walls have to go to gap 0 to leave it on their right.
    // That makes the icons which were in houses 1 and 2 visible too: moving one icon can move its
    // neighbours.
    EXPECT_EQ(placedCuts(), (std::vector<int>{0, 0}));
}

TEST_F(MenuBarMovesTest, OwnIconsGoByAutosaveNameToAHouseOrAGap) {
    show();
    // Left to right, as the page shows them, not sorted.
    EXPECT_EQ(run("own", {.arguments = {{"name", "kelvory.nope"}, {"house", "visible"}}}),
              std::unexpected(ControlError::usage(
                  "No Kelvory icon 'kelvory.nope' on screen. One of: kelvory.keepawake, kelvory.fans.")));
    // The gap is an option here, not an argument as it is for "wall", but it follows the same
    // count rule.
    EXPECT_EQ(run("own", {.arguments = {{"name", "kelvory.fans"}, {"house", "1"}}, .options = {{"gap", "-1"}}}),
              std::unexpected(ControlError::usage("gap must be a number \u2265 0.")));

    // Without a gap the icon is sent to the house as a whole.
    const auto alone = run("own", {.arguments = {{"name", "kelvory.fans"}, {"house", "1"}}});
    ASSERT_TRUE(alone) << alone.error().text;
    // Asserted because back() on an empty list is undefined; the next line does the same for at(),
    // which throws on a missing key.
    ASSERT_EQ(placer->placed.size(), 1u);
    ASSERT_TRUE(placer->placed.back().items.contains("kelvory.fans"));
    EXPECT_EQ(placer->placed.back().items.at("kelvory.fans").section, 1);

    const auto atGap = run("own", {.arguments = {{"name", "kelvory.keepawake"}, {"house", "2"}}, .options = {{"gap", "1"}}});
    ASSERT_TRUE(atGap) << atGap.error().text;
    ASSERT_EQ(placer->placed.size(), 2u);
    const auto& spot = placer->placed.back().items.at("kelvory.keepawake");
    // Gap 1 lies in house 2, which holds gaps 0 to 2.
    EXPECT_EQ(spot.cut, 1);
    EXPECT_EQ(spot.section, 2);
    // The largest finite double, so no finite rank comes after it.
    EXPECT_EQ(spot.rank, std::numeric_limits<double>::max());

    // A gap outside the house is refused rather than moved into range and reported placed.
    const auto placements = placer->placed.size();
    // House 1 holds gaps 2 to 4 and the visible part 4 to 8. Gap 4 is in both ranges because the
    // wall itself stands there, so the house named in the command decides which side is meant.
    EXPECT_EQ(run("own", {.arguments = {{"name", "kelvory.keepawake"}, {"house", "1"}}, .options = {{"gap", "999"}}}),
              std::unexpected(ControlError::usage("Gap 999 isn't in House 1, which holds gaps 2 to 4.")));
    EXPECT_EQ(run("own", {.arguments = {{"name", "kelvory.keepawake"}, {"house", "visible"}}, .options = {{"gap", "1"}}}),
              std::unexpected(ControlError::usage("Gap 1 isn't among the always-visible icons, which take gaps 4 to 8.")));
    // Both refusals must come before anything is handed to the placer.
    EXPECT_EQ(placer->placed.size(), placements);
}

TEST_F(MenuBarMovesTest, HousesAreChangedThroughThePage) {
    // Renaming and new symbols need no page.
    const auto renamed = run("houses", {.arguments = {{"action", "rename"}, {"house", "2"}, {"value", "Chat"}}});
    EXPECT_EQ(renamed, ControlValue::object({{"houses", ControlValue::array({"House 1", "Chat"})}}));
    // With the bar on, the house is checked before the symbol, the reverse of the order used on
    // the stored list while it is off.
    EXPECT_EQ(run("houses", {.arguments = {{"action", "symbol"}, {"house", "3"}, {"value", "no.such"}}}),
              std::unexpected(ControlError::usage("house must be 1\u20262.")));
    EXPECT_EQ(run("houses", {.arguments = {{"action", "symbol"}, {"house", "1"}, {"value", "no.such"}}}),
              std::unexpected(ControlError::usage("Give an SF Symbol name, e.g. archivebox.")));
    EXPECT_EQ(run("houses", {.arguments = {{"action", "rename"}, {"house", "1"}, {"value", ""}}}),
              std::unexpected(ControlError::usage("Give the new name.")));
    ASSERT_TRUE(run("houses", {.arguments = {{"action", "symbol"}, {"house", "1"}, {"value", "archivebox"}}}));
    // Both the running manager and the store must have the edits, or they would be lost at the
    // next start.
    EXPECT_EQ(manager->houses()[0].symbol, "archivebox");
    EXPECT_EQ(HouseStore(*defaults, "houses.v1").load()[1].name, "Chat");
    // Adding and removing do.
    EXPECT_EQ(run("houses", {.arguments = {{"action", "remove"}, {"house", "1"}}}),
              std::unexpected(ControlError::failed(MenuBarControl::needsPageText)));

    // From here on the page is up, and the same kind of edit that was just refused goes through.
    show();
    const auto added = run("houses", {.arguments = {{"action", "add"}}});
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(*added->member("changed"), ControlValue(true));
    EXPECT_EQ(manager->houses().size(), 3u);
    // The new house brings its own wall, so the placement now has three.
    EXPECT_EQ(placedCuts().size(), 3u);

    // The bar now shows the new house's divider at the left end.
    bar = readingOf(8, {4, 2, 0});
    // Time for the page to take in the new reading before the next edit.
    dispatch.fastForwardBy(3);
    // Removing house 2 takes out Chat, and the added house moves up to second place. Its name is
    // read from the manager, so the test does not depend on how new houses are named.
    const auto removed = run("houses", {.arguments = {{"action", "remove"}, {"house", "2"}}});
    EXPECT_EQ(removed, ControlValue::object({{"houses", ControlValue::array({"House 1", manager->houses()[1].name})}}));
    EXPECT_EQ(manager->houses().size(), 2u);
}

TEST_F(MenuBarMovesTest, TheLastHouseAlwaysStays) {
    // Renamed so that the house left over can be recognised at the end. The reply is not needed
    // here.
    std::ignore = run("houses", {.arguments = {{"action", "rename"}, {"house", "1"}, {"value", "Keep"}}});
    show();
    ASSERT_TRUE(run("houses", {.arguments = {{"action", "remove"}, {"house", "2"}}}));
    // One house is left, so the bar now has to show a single wall, still at 4.
    bar = readingOf(8, {4});
    dispatch.fastForwardBy(3);
    // This is an error here, while with the bar off the same command succeeds and returns the list
    // unchanged.
    EXPECT_EQ(run("houses", {.arguments = {{"action", "remove"}, {"house", "1"}}}),
              std::unexpected(ControlError::failed("At least one house always stays.")));
    EXPECT_EQ(manager->houses().size(), 1u);
    EXPECT_EQ(manager->houses()[0].name, "Keep");
}

TEST(MenuBarMovesFullTest, ANewHouseThatDoesNotFitIsRefusedWithTheManagersReason) {
    // Built directly because MenuBarMovesTest is fixed at two houses. The walls run from 6 for
    // house 1 down to 1 for house 6.
    ControlFixture full(6, readingOf(8, {6, 5, 4, 3, 2, 1}));
    full.show();
    EXPECT_EQ(full.run("houses", {.arguments = {{"action", "add"}}}),
              std::unexpected(ControlError::failed("Kelvory has room for up to 6 houses.")));
    // The refusal comes before the placer is asked, and the list of houses stays at six.
    EXPECT_TRUE(full.placer->placed.empty());
    EXPECT_EQ(full.manager->houses().size(), 6u);
}

}  // namespace
}  // namespace kelvory
