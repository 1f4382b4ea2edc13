// The first run against the bar: the plan's values are written, then each attempt waits for the
// bar to settle and checks the buttons against their neighbours, re-placing them with a narrower
// bracket until they land between them, at most five attempts in all.
#include <gtest/gtest.h>

#include <deque>

#include "app/StatusItems.hpp"
#include "houses/HouseFirstRun.hpp"
#include "houses/HouseLevels.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

// The label and identifier stay empty, so the bundle ID is what tells these icons apart. Each is
// 22 wide: the one at 900 ends at 922.
MenuBarIcon icon(std::int32_t pid, std::string bundleID, double x) {
    return {.pid = pid, .bundleID = bundleID, .appName = bundleID, .label = "", .identifier = "", .frame = {{x, 0}, {22, 24}}};
}

// Members are built in the order they are declared, and each needs the ones above it: the machine
// runs on the dispatch clock, the application connects through the machine, and the status items
// need both the application and the defaults.
struct HouseFirstRunTest : ::testing::Test {
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app = *Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"});
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<StatusItems> statusItems =
        std::make_shared<StatusItems>(std::make_shared<StatusBar>(app, nullptr, dispatch.mainQueue()), *defaults);

    // The other applications' icons: one at 900, Control Center at 1300.
    std::vector<MenuBarIcon> icons{icon(10, "com.one", 900), icon(13, "com.apple.controlcenter", 1300)};
    // Where the buttons land in each attempt's reading (their left edge); settled unless listed.
    std::deque<double> landings;
    std::deque<bool> unsettled;
    int waits = 0;
    // One entry for each time the manager asks for the settings, so the size also shows how often
    // it welcomed.
    std::vector<std::optional<std::string>> shown;

    // The first run's view of the bar. No saved values are supplied, so the neighbours' values
    // have to be estimated from their places, as the log lines say.
    HouseFirstRun::Environment firstRun() {
        return {.readIcons = [this] { return icons; },
                .savedValues = {},
                .screenMaxX = [] { return 1512.0; },
                .ownBundleID = "com.pomerind.kelvory",
                .settle = [this](std::shared_ptr<HouseDividerHost> host, double, double, double) -> Task<MenuBarLiveLayout::Settled> {
                    ++waits;
                    // The check concerns the buttons alone, so the host it waits on must not lead
                    // the reading to expect any dividers.
                    EXPECT_EQ(host->dividerCount(), 0);
                    MenuBarLiveLayout layout;
                    for (const auto& i : icons) layout.icons.push_back({i, i.bundleID});
                    const double x = landings.empty() ? 930 : landings.front();
                    if (!landings.empty()) landings.pop_front();
                    // The buttons come without a saved value, so the check has only their place to
                    // go by.
                    layout.own.push_back({MenuBarOwnItem::Role::buttons(), {x, x + 21}, std::nullopt});
                    bool settled = true;
                    if (!unsettled.empty()) {
                        settled = !unsettled.front();
                        unsettled.pop_front();
                    }
                    co_return MenuBarLiveLayout::Settled{layout, settled};
                },
                .statusItems = statusItems,
                .mainQueue = dispatch.mainQueue()};
    }

    std::shared_ptr<HouseManager> manager() {
        // Two houses are stored up front, so "everything open" is level 2 in these tests.
        HouseStore(*defaults, "houses.v1").save({{UUID::random(), "House 1", "tray"}, {UUID::random(), "House 2", "tray"}});
        HouseManager::Environment environment{
            .statusItems = statusItems,
            .defaults = defaults.get(),
            .mainQueue = dispatch.mainQueue(),
            .screen = [] { return MenuBarScreen{1512, 0}; },
            .accessibilityTrusted = [] { return true; },
        };
        // The environment above sets neither a plan nor a check for the first run; makeManager
        // gets what it needs for them from firstRun().
        auto made = HouseFirstRun::makeManager(HouseStore(*defaults, "houses.v1"), std::move(environment), firstRun());
        made->onShowSettings = [this](std::optional<std::string> text) { shown.push_back(std::move(text)); };
        return made;
    }
    std::optional<double> buttonsValue() const {
        auto value = defaults->objectForKey(StatusItems::preferredKey(HouseManager::buttonsName));
        return value ? value->doubleValue() : std::nullopt;
    }
};

TEST_F(HouseFirstRunTest, AFreshStartPlacesTheButtonsRightOfTheLastIconKeepsEveryHouseOpenAndWelcomes) {
    LogCapture log;
    auto houses = manager();
    houses->start();
    dispatch.fastForwardUntilIdle(60);
    EXPECT_TRUE(defaults->boolForKey(HouseManager::placementDoneKey));
    EXPECT_EQ(houses->level(), 2);
    // The plan is worked out again from the same icons, with no own items, so it must equal the
    // one the start used.
    const auto plan = HouseFirstRun::plan(firstRun(), {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->left.bundleID, "com.one");
    // Three values are asked for: one for each of the two dividers and one for the buttons, which
    // come last.
    EXPECT_EQ(buttonsValue(), plan->spots.values(3).back());
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(log.contains("starting spot confirmed at ")) << "checked once";
    EXPECT_TRUE(log.contains("after 1 attempt(s), between com.one (estimated) and com.apple.controlcenter (estimated)"));
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{std::string(HouseLevels::welcomeText)}));
}

TEST_F(HouseFirstRunTest, AWrongLandingNarrowsTheBracketAndTriesAgainUpToFiveAttempts) {
    struct Case {
        std::deque<double> landings;
        int attempts;
        std::string line;
    };
    // In the first case 880 is too far left, 1290 too far right and 930 fits, hence three
    // attempts. A sixth attempt would land at the default 930 in the second case and use the sixth
    // entry in the third, so both show that five is the limit.
    for (const auto& c : {Case{{880, 1290, 930}, 3, "after 3 attempt(s)"},
                          Case{{880, 880, 880, 880, 880}, 5, "starting spot still left of its neighbours after 5 attempts"},
                          Case{{1290, 1290, 1290, 1290, 1290, 1290}, 5, "starting spot still right of its neighbours after 5 attempts"}}) {
        LogCapture log;
        waits = 0;
        shown.clear();
        landings = c.landings;
        defaults = UserDefaults::inMemory();
        // The status items were made with the store that has just been replaced, so they are made
        // again for the new one. The fresh store also lacks the placement flag, without which the
        // next start would not be a first run.
        statusItems = std::make_shared<StatusItems>(std::make_shared<StatusBar>(app, nullptr, dispatch.mainQueue()), *defaults);
        auto houses = manager();
        houses->start();
        dispatch.fastForwardUntilIdle(120);
        EXPECT_EQ(waits, c.attempts) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // Running out of attempts is not treated as an error towards the user: the welcome still
        // comes, once, and the houses stay open.
        EXPECT_EQ(shown.size(), 1u) << "welcomed once";
        EXPECT_EQ(houses->level(), 2) << "every house stays open";
        ASSERT_TRUE(houses->buttons());
        houses->stop();
    }
}

TEST_F(HouseFirstRunTest, AnUnsettledBarOrArrangingSkipsTheCheck) {
    LogCapture log;
    // Only the first reading is unsettled. A second attempt would have settled, so the log line
    // for attempt 1 shows that the check is dropped, not repeated.
    unsettled = {true};
    auto houses = manager();
    houses->start();
    dispatch.fastForwardUntilIdle(60);
    EXPECT_TRUE(log.contains("starting spot not checked (attempt 1): not settled"));
    EXPECT_EQ(shown.size(), 1u);

    const auto plan = HouseFirstRun::plan(firstRun(), {});
    // Set by hand, with no placement running. The check is then started directly because the
    // manager's own first run is already over.
    houses->arrangeHold() = HouseManager::ArrangeHold{2, false};
    bool done = false;
    spawn(dispatch.mainQueue(), HouseFirstRun::verify(houses, *plan, 1, [&] { done = true; }, firstRun()));
    dispatch.fastForwardUntilIdle(60);
    // A skipped check still has to call its completion, otherwise whatever waits for the first run
    // would never go on.
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.contains("starting spot not checked (attempt 1): arranging"));
}

TEST_F(HouseFirstRunTest, AManagerGoneBeforeTheCheckEndsItWithoutAWelcome) {
    const auto plan = HouseFirstRun::plan(firstRun(), {});
    ASSERT_TRUE(plan);
    bool done = false;
    {
        // The block drops the test's pointer to the manager before the queue is run. The check
        // must not keep the manager alive itself: if it did, it would go on to wait for the bar
        // and call done.
        auto houses = manager();
        spawn(dispatch.mainQueue(), HouseFirstRun::verify(houses, *plan, 1, [&] { done = true; }, firstRun()));
    }
    dispatch.fastForwardUntilIdle(60);
    EXPECT_FALSE(done);
    EXPECT_EQ(waits, 0);
}

TEST_F(HouseFirstRunTest, WithoutAnIconToStandBesideTheButtonsAreMadeWhereverAndWelcomeAtOnce) {
    // Control Center alone offers no icon for the buttons to stand to the right of, so there is no
    // plan and nothing to check: no wait takes place.
    icons = {icon(13, "com.apple.controlcenter", 1300)};
    auto houses = manager();
    houses->start();
    dispatch.fastForwardUntilIdle(60);
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(houses->buttons());
    // Nothing stands left of the buttons: the welcome says House 1 is empty, not that it holds icons.
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{std::string(HouseLevels::emptyHouseWelcomeText)}));
}

}  // namespace
}  // namespace kelvory
