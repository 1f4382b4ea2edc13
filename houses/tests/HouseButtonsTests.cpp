// The house buttons: their picture, where a click lands, the menu, and the glyph that flips only
// once the menu bar has moved. Clicks and menus go through the simulated window server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "houses/HouseButtonsImage.hpp"
#include "houses/HouseManager.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/ui/Renderer.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The alpha of one point of an image drawn at twice its size, y counted from the bottom.
double alphaAt(const StatusItemImage& image, double x, double y) {
    auto bitmap = ui::decodePNG(image.png);
    EXPECT_TRUE(bitmap.has_value());
    // EXPECT_TRUE lets the function go on, so a picture that cannot be decoded has to be caught
    // here before it is used.
    if (!bitmap) return -1;
    // Two pixels make a point, and bitmap rows count from the top while y counts from the bottom.
    // In a picture 16 points high, y 8 becomes row 31 - 16 = 15.
    const int px = static_cast<int>(x * 2), py = bitmap->height - 1 - static_cast<int>(y * 2);
    // The top eight bits of a pixel hold its alpha, scaled here to between 0 and 1.
    return static_cast<double>(bitmap->at(px, py) >> 24) / 255.0;
}

// The width is 21 + 26 × (houses - 1): 47 for two houses and 21 + 130 = 151 for six. No houses
// gives the width of one, so the buttons still have something to click.
TEST(HouseButtonsImage, IsTwentyOnePointsForOneHouseAndTwentySixMoreForEachFurtherOne) {
    struct Case {
        int houses;
        double width;
    };
    for (const auto& c : {Case{0, 21}, Case{1, 21}, Case{2, 47}, Case{6, 151}}) {
        const auto image = HouseButtonsImage::make(std::vector<std::string>(static_cast<std::size_t>(c.houses), "tray"), 0);
        EXPECT_EQ(image->size().width, c.width) << c.houses << " houses";
        EXPECT_EQ(image->size().height, 16);
        EXPECT_TRUE(image->isTemplate());
    }
}

TEST(HouseButtonsImage, OpenHousesAreHollowAndClosedOnesFilledWithTheirSymbolCutOut) {
    const auto image = HouseButtonsImage::statusItemImage(*HouseButtonsImage::make({"tray", "tray", "tray", "tray"}, 2));
    ASSERT_TRUE(image);
    // 21 + 3 × 26 points. The width is in points, although the bitmap has twice as many pixels.
    EXPECT_EQ(image->width, 99);
    for (int glyph = 0; glyph < 4; ++glyph) {
        const double left = 26.0 * glyph;
        // The second argument of make() is the number of open houses, counted from the left, so
        // glyphs 0 and 1 are open.
        const bool open = glyph < 2;
        // Inside the tag, away from its outline and its symbol.
        EXPECT_EQ(alphaAt(*image, left + 4.5, 8) > 0.5, !open) << "glyph " << glyph;
        // The outline is drawn either way.
        EXPECT_GT(alphaAt(*image, left + 12, 1.1), 0.5) << "glyph " << glyph;
    }
    // Somewhere in the symbol box the open glyph has ink and the closed one a hole.
    bool inkOnOpen = false, holeInClosed = false;
    // Steps of half a point visit the box pixel by pixel. The symbol's exact shape does not
    // matter, as one inked point and one hole are enough. The 52 skips the two open glyphs, 26
    // points each, to the first closed one.
    for (double x = 9; x < 17.5; x += 0.5)
        for (double y = 4; y < 12; y += 0.5) {
            inkOnOpen = inkOnOpen || alphaAt(*image, x, y) > 0.5;
            holeInClosed = holeInClosed || alphaAt(*image, 52 + x, y) < 0.5;
        }
    EXPECT_TRUE(inkOnOpen);
    EXPECT_TRUE(holeInClosed);
}

// The pitch is 26 points, so 25.9 still belongs to glyph 0 and 26.0 to glyph 1. Positions outside
// go to the nearest end: -10 to the first glyph, 900 to the last. NaN gives the first glyph, and
// without houses there is no glyph to return.
TEST(HouseButtonsImage, AClickCountsForTheGlyphWhosePitchItFallsIn) {
    struct Case {
        int houses;
        double x;
        std::optional<int> glyph;
    };
    for (const auto& c : {Case{4, 25.9, 0}, Case{4, 26.0, 1}, Case{4, -10, 0}, Case{4, 900, 3}, Case{1, 60, 0},
                          Case{0, 5, std::nullopt}, Case{3, std::nan(""), 0}})
        EXPECT_EQ(HouseButtonsImage::glyphIndex(c.houses, c.x), c.glyph) << c.houses << " houses, x " << c.x;
}

TEST(HouseButtonsImage, TheMarkerHasADashEveryFivePointsThatFitsBelowItsTop) {
    // After 1, 6 and 11 the next dash would start at 16, which does not fit below 18. At a height
    // of 4 even the first does not fit.
    EXPECT_EQ(HouseButtonsImage::markerDashes(18), (std::vector<double>{1, 6, 11}));
    EXPECT_TRUE(HouseButtonsImage::markerDashes(4).empty());
    const auto marker = HouseButtonsImage::statusItemImage(*HouseButtonsImage::marker());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->width, 5);
    // The three points probe the dash that starts at 6, the gap beneath it, and the empty edge
    // beside it.
    EXPECT_GT(alphaAt(*marker, 2.5, 7.5), 0.5);
    EXPECT_LT(alphaAt(*marker, 2.5, 5.0), 0.5);
    EXPECT_LT(alphaAt(*marker, 0.5, 7.5), 0.5);
    EXPECT_EQ(HouseButtonsImage::markerToolTip("Work"), "End of Work (Kelvory is arranging houses)");
}

// The follower, over a window list that the test moves in virtual time.
struct GlyphFollowerTest : ::testing::Test {
    // Stands first because the follower's initializer below takes its queues from it, and members
    // are built in the order they are declared.
    TestDispatch dispatch;
    HouseGlyphFollower::Snapshot before{{100, 0, 22, 24}, {130, 0, 22, 24}};
    // Left empty, the windows stay where they are and the follower runs into its time limit.
    std::optional<double> movesAt;  // seconds after the start
    Nanoseconds start{};
    // One entry for each callback: whether the windows changed, and the time it took in whole
    // milliseconds. The number of entries shows that a follow answers once.
    std::vector<std::pair<bool, long>> calls;

    std::shared_ptr<HouseGlyphFollower> follower = HouseGlyphFollower::make(
        dispatch.mainQueue(), dispatch.makeSerialQueue("snapshots"), [this] {
            const double now = toSeconds(dispatch.clock().continuous() - start);
            // The first window goes from 100 to 60 and the second stays, so a difference in one
            // window has to be enough.
            if (movesAt && now >= *movesAt) return HouseGlyphFollower::Snapshot{{60, 0, 22, 24}, {130, 0, 22, 24}};
            return before;
        });

    void follow() {
        // Taken just before the follow begins, so movesAt counts from the same moment as the
        // follower's own elapsed time.
        start = dispatch.clock().continuous();
        follower->follow(before, [this](bool changed, double elapsed) {
            calls.emplace_back(changed, std::lround(elapsed * 1000));
        });
        // Three seconds cover the time limit as well as a change that comes after it.
        dispatch.fastForwardBy(3);
    }
};

TEST_F(GlyphFollowerTest, FlipsWhenTheIconsMove) {
    movesAt = 0.04;
    follow();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].first);
    // The change is noticed at a snapshot taken at or after it, so the measured time may lie a
    // little off 40 milliseconds.
    EXPECT_NEAR(calls[0].second, 40, 17);
    EXPECT_FALSE(follower->isFollowing());
}

// The callback comes after about 150 milliseconds with `changed` false, because the windows move
// at 600. The follower goes on watching after that, and the late change is written to the log
// without a second callback.
TEST_F(GlyphFollowerTest, FlipsOnceAtTheLatestAfterAShortWaitAndLogsAChangeThatCameLater) {
    // Has to exist before the follow starts, since the log lines are checked afterwards.
    LogCapture log;
    movesAt = 0.6;
    follow();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].first);
    EXPECT_NEAR(calls[0].second, 150, 17);
    // Matches the first digit, so a change logged at 600 milliseconds or a little later passes.
    EXPECT_TRUE(log.contains("menu bar windows changed 6")) << "late change";
    EXPECT_TRUE(log.contains("ms after the change, after the glyph flipped on timeout"));
    EXPECT_FALSE(follower->isFollowing());
}

TEST_F(GlyphFollowerTest, AFollowReplacedByAnotherEndsSilently) {
    // The -1 marks the first follow's callback. If it still ran, it would show up in `calls`.
    follower->follow(before, [this](bool, double) { calls.emplace_back(true, -1); });
    // Well before the time limit of about 150 milliseconds, so the first follow is still under way
    // when the second replaces it.
    dispatch.fastForwardBy(0.05);
    follow();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].second, -1);
}

TEST(GlyphSnapshot, KeepsTheMenuBarsItemWindowsLeftToRight) {
    // Three of the eight entries stay, sorted by X although the list is not. Dropped are the
    // window on layer 0, the one at -9800, the one 10000 wide, the one at Y 300 and the one with
    // malformed bounds. The last entry lacks Y and Height, which count as 0, and is kept.
    const json list = json::array({
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", {{"X", 300}, {"Y", 0}, {"Width", 22}, {"Height", 24}}}},
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", {{"X", 100}, {"Y", 0}, {"Width", 30}, {"Height", 24}}}},
        {{"kCGWindowLayer", 0}, {"kCGWindowBounds", {{"X", 50}, {"Y", 0}, {"Width", 30}, {"Height", 24}}}},
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", {{"X", -9800}, {"Y", 0}, {"Width", 22}, {"Height", 24}}}},
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", {{"X", 10}, {"Y", 0}, {"Width", 10000}, {"Height", 24}}}},
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", {{"X", 10}, {"Y", 300}, {"Width", 20}, {"Height", 24}}}},
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", "malformed"}},
        {{"kCGWindowLayer", 25}, {"kCGWindowBounds", {{"X", 200}, {"Width", 16}}}},
    });
    EXPECT_EQ(HouseGlyphFollower::snapshotOf(list),
              (HouseGlyphFollower::Snapshot{{100, 0, 30, 24}, {200, 0, 16, 0}, {300, 0, 22, 24}}));
    EXPECT_TRUE(HouseGlyphFollower::snapshotOf(std::nullopt).empty());
    EXPECT_TRUE(HouseGlyphFollower::snapshotOf(json{{"not", "a list"}}).empty());
    // An entry that is not an object empties the whole snapshot, even beside a good one, whereas
    // malformed bounds cost just their own entry.
    EXPECT_TRUE(HouseGlyphFollower::snapshotOf(json::array({list[0], 7})).empty());
}

// The manager's buttons in the simulated window server.
struct HouseButtonsTest : ::testing::Test {
    // The machine, the queues and the status bar below are built from this one, so it has to be
    // declared before them.
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app = *Application::connect(
        access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory", .activationPolicy = ActivationPolicy::accessory});
    std::shared_ptr<StatusBar> bar = std::make_shared<StatusBar>(app, nullptr, dispatch.mainQueue());
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<StatusItems> statusItems = std::make_shared<StatusItems>(bar, *defaults);
    // A separate connection under another process, so that clicks reach the buttons through the
    // window server and not by a direct call.
    std::shared_ptr<simmac::MachineAccess> user = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});

    // Menus are collected here instead of being shown, and the tests run their items by calling
    // the actions.
    std::vector<std::vector<StatusMenuItem>> menus;
    std::pair<double, double> menuAt;
    std::vector<std::optional<std::string>> shown;
    int quits = 0;
    bool pending = false;
    // The windows stay the same unless a test changes them, so a glyph flips here through the
    // follower's time limit.
    HouseGlyphFollower::Snapshot windows{{1, 0, 22, 24}};

    // Builds a manager as if its houses had been set up earlier: the houses, the finished
    // placement and the positions are in the defaults before make() and start() read them. The
    // manager's callbacks use this fixture, so it must not outlive the test.
    std::shared_ptr<HouseManager> start(int houses, int level) {
        std::vector<House> list;
        for (int n = 1; n <= houses; ++n) list.push_back({UUID::random(), "House " + std::to_string(n), "tray"});
        HouseStore(*defaults, "houses.v1").save(list);
        defaults->set(true, HouseManager::placementDoneKey);
        double value = 200;
        defaults->set(value, StatusItems::preferredKey(HouseManager::buttonsName));
        // The value grows by 30 with each house, so with the buttons at 200 the dividers get 230,
        // 260 and so on, no two alike.
        for (const auto& house : list) defaults->set(value += 30, StatusItems::preferredKey(HouseManager::dividerName(house)));
        HouseManager::Environment environment{
            .statusItems = statusItems,
            .defaults = defaults.get(),
            .mainQueue = dispatch.mainQueue(),
            .screen = [] { return MenuBarScreen{1512, 0}; },
            .accessibilityTrusted = [] { return true; },
            .beep = {},
            .stayOpen = true,
            .firstRunPlan = {},
            .verifyFirstRun = {},
            .menuBarSnapshot = [this] { return windows; },
            .snapshotQueue = dispatch.makeSerialQueue("snapshots"),
            .updatePending = [this] { return pending; },
            .updateMenuItems = {},
            .popUpMenu =
                [this](std::vector<StatusMenuItem> menu, double x, double y) {
                    menus.push_back(std::move(menu));
                    menuAt = {x, y};
                },
            .terminate = [this] { ++quits; },
        };
        auto manager = HouseManager::make(HouseStore(*defaults, "houses.v1"), std::move(environment));
        manager->onShowSettings = [this](std::optional<std::string> text) { shown.push_back(std::move(text)); };
        manager->start();
        // Lets the work queued by start() finish before the level is set, so that the two do not
        // mix.
        dispatch.runUntilIdle();
        manager->setLevel(level);
        // Outlasts the follower's wait, so the glyph already shows the wanted level when a test
        // begins.
        dispatch.fastForwardBy(2);
        return manager;
    }

    int itemID(const std::shared_ptr<HouseManager>& manager) {
        // The window server knows items by identifier, which the interface does not offer. The
        // cast to a reference throws if the item is of another type.
        return dynamic_cast<StatusItem&>(*manager->buttons()).identifier();
    }
    // A click through the window server, on glyph `glyph` of the buttons.
    void click(const std::shared_ptr<HouseManager>& manager, double glyph, const std::string& button = "left",
               json modifiers = json::array()) {
        // A failed ASSERT leaves this helper but not the test that called it, so the checks after
        // a click still run.
        auto* b = manager->buttons()->button();
        const auto window = b->window();
        ASSERT_TRUE(window && b->image());
        // The image is centred in the button's window, so half of the spare width comes before it.
        // Glyph n then starts 26 × n points further on, and the 3 below puts the click inside it.
        const double imageLeft = window->x + (window->width - b->image()->width) / 2;
        ASSERT_TRUE(user->request({{"op", "menu.open"}, {"item", itemID(manager)}, {"button", button},
                                   {"modifiers", modifiers},
                                   {"location", {{"x", imageLeft + 26 * glyph + 3}, {"y", 12}}}})
                        .has_value());
        dispatch.runUntilIdle();
        // Gives the level change and the follower time to finish, so consecutive clicks do not
        // overlap.
        dispatch.fastForwardBy(2);
    }
    static std::vector<std::string> titles(const std::vector<StatusMenuItem>& menu) {
        std::vector<std::string> result;
        for (const auto& item : menu) result.push_back(item.separator ? "-" : item.title);
        // Separators have no title to compare, so a dash stands in for them and their places can
        // be checked too.
        return result;
    }
};

// Glyph n asks for n + 1 open houses. At level 3 a click on glyph 2 finds exactly three open and
// closes them, while from level 1 or 4 the same click leads to level 3.
TEST_F(HouseButtonsTest, AClickOnAGlyphOpensUpToItsHouseOrClosesAllWhenExactlyThatManyAreOpen) {
    struct Case {
        int level;
        int glyph;
        int expected;
    };
    for (const auto& c : {Case{3, 2, 0}, Case{1, 2, 3}, Case{4, 2, 3}, Case{0, 0, 1}, Case{2, 3, 4}}) {
        auto manager = start(4, c.level);
        ASSERT_EQ(manager->level(), c.level);
        click(manager, c.glyph);
        EXPECT_EQ(manager->level(), c.expected) << "level " << c.level << ", glyph " << c.glyph;
        EXPECT_TRUE(menus.empty());
        // The next round starts a new manager on the same status items, so this one has to let go
        // first.
        manager->stop();
    }
}

// A right click and a control-click are treated alike: two menus come up and the level stays at 2,
// although both clicks hit a glyph.
TEST_F(HouseButtonsTest, ARightOrControlClickOpensTheMenuAndChangesNoLevel) {
    auto manager = start(2, 2);
    click(manager, 1, "right");
    click(manager, 0, "left", json::array({"control"}));
    EXPECT_EQ(manager->level(), 2);
    ASSERT_EQ(menus.size(), 2u);
    // The menu hangs 4 points below the buttons' bottom-left corner (screen coordinates, y up),
    // on the screen under the menu bar rather than above its top.
    const auto window = manager->buttons()->button()->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(menuAt.first, window->x);
    EXPECT_EQ(menuAt.second, window->y - 4);
    EXPECT_LT(menuAt.second, window->y);
    EXPECT_GT(menuAt.second, 0);
    EXPECT_EQ(titles(menus[0]), (std::vector<std::string>{"Settings…", "Close All Houses", "-", "Quit Kelvory"}));
    EXPECT_EQ(menus[0][0].keyEquivalent, ",");
    EXPECT_EQ(menus[0][3].keyEquivalent, "q");

    // Index 2 is the separator, so Quit is at 3. Settings opens without a text, hence the empty
    // optional. Closing the houses comes last because it changes the level that was checked above.
    menus[0][0].action();
    menus[0][3].action();
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(quits, 1);
    menus[0][1].action();
    EXPECT_EQ(manager->level(), 0);
}

TEST_F(HouseButtonsTest, TheMenuCarriesTheUtilitiesItemsBetweenSeparatorsAndOffersToOpenWhatIsClosed) {
    auto manager = start(2, 1);
    // The two are added with "keepawake" first, yet "Clean" comes first in the menu: the order
    // follows the keys, not the registration.
    HouseManager::utilityMenus()["keepawake"] = [] { return std::vector<StatusMenuItem>{{.title = "Keep Awake"}}; };
    HouseManager::utilityMenus()["cleaning"] = [] { return std::vector<StatusMenuItem>{{.title = "Clean"}}; };
    const auto menu = manager->menuItems();
    // The table is shared beyond this manager, so it is emptied as soon as the menu is built.
    // Otherwise these entries would turn up in the menus of later tests.
    HouseManager::utilityMenus().clear();
    // With one of two houses open the menu offers opening, where the test above, with both open,
    // offers closing.
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Settings…", "-", "Clean", "Keep Awake", "-", "Open All Houses",
                                                      "-", "Quit Kelvory"}));
}

TEST_F(HouseButtonsTest, WithoutACurrentEventAClickTogglesEveryHouse) {
    auto manager = start(3, 3);
    // The request names no button and no place, so there is no glyph to choose. With all three
    // houses open, the click closes them.
    ASSERT_TRUE(user->request({{"op", "menu.open"}, {"item", itemID(manager)}}).has_value());
    dispatch.runUntilIdle();
    dispatch.fastForwardBy(2);
    EXPECT_EQ(manager->level(), 0);
}

TEST_F(HouseButtonsTest, TheGlyphKeepsItsStateUntilTheFollowerFlipsIt) {
    LogCapture log;
    auto manager = start(2, 2);
    // The picture for two open houses, kept to compare with what is drawn later.
    const auto open = manager->buttons()->button()->image()->png;
    manager->setLevel(0);
    EXPECT_EQ(manager->buttons()->button()->image()->png, open) << "drawn before the bar moved";
    EXPECT_EQ(manager->shownGlyph()->openCount, 2);
    // The windows do not move in this test, so the flip comes from the time limit, and the log
    // says that nothing visible changed.
    dispatch.fastForwardBy(0.5);
    EXPECT_NE(manager->buttons()->button()->image()->png, open);
    EXPECT_EQ(manager->shownGlyph()->openCount, 0);
    EXPECT_TRUE(log.contains("after closing to level 0 (nothing visible changed)"));

    // While houses are arranged, a level change redraws at once.
    manager->arrangeHold() = HouseManager::ArrangeHold{0, false};
    manager->setLevel(2);
    // No time passes between the level change and this check, so the new picture cannot have come
    // from the follower.
    EXPECT_EQ(manager->buttons()->button()->image()->png, open);
}

TEST_F(HouseButtonsTest, ThePendingUpdateAddsItsDot) {
    auto manager = start(1, 1);
    const auto plain = manager->buttons()->button()->image()->png;
    pending = true;
    // The manager asks for the pending state again here and redraws. The houses and their level
    // stay the same, so a difference in the picture can come from the dot alone.
    manager->refreshUpdateDot();
    EXPECT_NE(manager->buttons()->button()->image()->png, plain);
    pending = false;
    manager->refreshUpdateDot();
    EXPECT_EQ(manager->buttons()->button()->image()->png, plain);
}

TEST_F(HouseButtonsTest, DividersWearTheMarkerOnlyWhileHousesAreArranged) {
    auto manager = start(2, 2);
    // Index 1 is the second house, as the tooltip below confirms.
    auto* divider = manager->dividers()[1]->button();
    ASSERT_TRUE(divider);
    EXPECT_FALSE(divider->image());
    // The hold is set before the dividers are told to show their marker, and below it is cleared
    // before endArranging(), so each call finds the state it is meant to draw.
    manager->arrangeHold() = HouseManager::ArrangeHold{2, false};
    manager->showDividersWhileArranging();
    ASSERT_TRUE(divider->image());
    EXPECT_EQ(divider->image()->width, 5);
    EXPECT_EQ(divider->toolTip(), "End of House 2 (Kelvory is arranging houses)");
    manager->rename(manager->houses()[1].id, "Chat");
    EXPECT_EQ(divider->toolTip(), "End of Chat (Kelvory is arranging houses)");

    manager->arrangeHold().reset();
    manager->endArranging();
    EXPECT_FALSE(divider->image());
    EXPECT_EQ(divider->toolTip(), "");
    // Outside arranging a new name must not bring the tooltip back, whereas during the hold a
    // rename updates it at once.
    manager->rename(manager->houses()[1].id, "Mail");
    EXPECT_EQ(divider->toolTip(), "");
}

}  // namespace
}  // namespace kelvory
