// The arranger against the simulated Mac's menu bar, in-process and in virtual time: the house
// manager's real status items, the live layout's readings and settle waits, and the divider
// placer the application places with.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "houses/HouseArranger.hpp"
#include "houses/HouseDividerPlacer.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStrip.hpp"
#include "houses/HousesLive.hpp"
#include "houses/tests/SimmacHousesTest.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The 14-inch laptop in-process: this process on it as Kelvory (pid 7000), trusted for
// Accessibility, with two houses placed before, every house open, and an arranger that places
// through the application's own divider placer.
class HouseArrangerSimmacTest : public testing::SimmacHousesTest {
protected:
    HouseArrangerSimmacTest() : SimmacHousesTest("kelvory-arranger", "laptop-14") {

        std::vector<House> houses{{UUID::random(), "Work", "bolt"}, {UUID::random(), "Rest", "tray"}};
        HouseStore(*defaults_, "houses.v1").save(houses);
        defaults_->set(true, HouseManager::placementDoneKey);
        defaults_->set(150.0, StatusItems::preferredKey(HouseManager::buttonsName));
        defaults_->set(400.0, StatusItems::preferredKey(HouseManager::dividerName(houses[0])));
        defaults_->set(900.0, StatusItems::preferredKey(HouseManager::dividerName(houses[1])));
        startManager();
        arranger_ = HouseArranger::make(manager_, HouseArranger::liveEnvironment(system_, [] { return true; },
                                                                                 livePlacerMaker(system_, statusItems_),
                                                                                 nullptr));
    }
    ~HouseArrangerSimmacTest() override {
        arranger_->stop();
        manager_->stop();
        dispatch_.runUntilIdle();
    }

    // simmac's bar left of the house buttons, left to right, without the dividers: every icon by
    // autosave name with the house it stands in (the number of dividers right of it), and its
    // saved value.
    struct BarIcon {
        std::string name;
        int house = 0;
        double value = 0;
        bool own = false;
    };
    std::vector<BarIcon> barIcons() const {
        std::set<std::string> dividers;
        for (const auto& house : manager_->houses()) dividers.insert(HouseManager::dividerName(house));
        const auto bar = tool_->request({{"op", "statusbar"}}).value();
        std::vector<json> items(bar["items"].begin(), bar["items"].end());
        std::erase_if(items, [](const json& item) { return item["frame"].is_null(); });
        std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
            return a["frame"]["x"].get<double>() < b["frame"]["x"].get<double>();
        });
        const auto buttons = std::find_if(items.begin(), items.end(), [&](const json& item) {
            return item["autosaveName"] == HouseManager::buttonsName;
        });
        const auto isDivider = [&](const json& item) {
            return dividers.contains(item["autosaveName"].get<std::string>());
        };
        std::vector<BarIcon> icons;
        for (auto it = items.begin(); it != buttons; ++it) {
            if (isDivider(*it)) continue;
            icons.push_back({(*it)["autosaveName"], static_cast<int>(std::count_if(it, buttons, isDivider)),
                             (*it)["value"], (*it)["owner"] == 7000});
        }
        return icons;
    }

    // The page shows: the arranger takes the hold and reads the bar.
    void show() {
        arranger_->viewShown = true;
        arranger_->begin();
        ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return *arranger_->phase == HouseArranger::Phase::ready; }, 30));
    }
    // Waits until `count` placements have ended; the last one's report.
    HouseArranger::PlacementReport placed(int count) {
        EXPECT_TRUE(dispatch_.fastForwardUntil([&] { return *arranger_->placementCount == count; }, 60));
        return arranger_->lastPlacement->value_or(HouseArranger::PlacementReport{});
    }

    std::shared_ptr<HouseArranger> arranger_;
};

std::vector<std::string> idsOf(const auto& list) {
    std::vector<std::string> ids;
    for (const auto& entry : list) ids.push_back(entry.id);
    return ids;
}

std::size_t roundLines(const LogCapture& log) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("placing:   round ");
    }));
}

TEST_F(HouseArrangerSimmacTest, MovesLandTheDividersAndOwnIconsBetweenTheChosenIconsWithinThePlacersPasses) {
    // One of the application's own icons, between Weather and Spotlight.
    auto keepAwake = statusItems_->make("kelvory.keepawake", 300.0);
    LogCapture log;
    show();
    ASSERT_TRUE(manager_->arrangeHold());
    EXPECT_EQ(manager_->level(), 2);
    const auto before = barIcons();
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(arranger_->target()->arrangement.cuts(), (std::vector<int>{1, 0}));

    using Spots = std::vector<std::pair<std::string, int>>;
    struct Move {
        std::string what;
        std::function<void()> edit;
        std::vector<int> cuts;
        Spots spots;  // left to right, with their houses
    } moves[] = {
        // House 1's wall from just right of ClipKeeper to just left of Spotlight; the own icon
        // standing at that gap stays always visible.
        {"wall", [&] { arranger_->moveWall(1, 3); }, {3, 0},
         Spots{{"main", 1}, {"counter", 1}, {"weather", 1}, {"kelvory.keepawake", 0}, {"Item-0", 0}, {"WiFi", 0}}},
        // ClipKeeper's counter into the empty house 2, which takes ClipKeeper along.
        {"icon", [&] { arranger_->moveIcon(1, 2); }, {3, 2},
         Spots{{"main", 2}, {"counter", 2}, {"weather", 1}, {"kelvory.keepawake", 0}, {"Item-0", 0}, {"WiFi", 0}}},
        // The own icon to the right end of house 2.
        {"own icon", [&] { arranger_->moveOwnIcon("kelvory.keepawake", 2); }, {3, 2},
         Spots{{"main", 2}, {"counter", 2}, {"kelvory.keepawake", 2}, {"weather", 1}, {"Item-0", 0}, {"WiFi", 0}}},
    };
    int count = 0;
    for (const auto& move : moves) {
        SCOPED_TRACE(move.what);
        log.clear();
        move.edit();
        ASSERT_TRUE(arranger_->pending());
        const auto report = placed(++count);
        EXPECT_TRUE(report.placed);
        EXPECT_EQ(report.problem, std::nullopt);
        EXPECT_FALSE(report.putBack);
        EXPECT_GE(report.rounds, 1);
        EXPECT_LE(report.rounds, HouseArranger::maxRounds);
        // Every pass that wrote values is in the log, and no other.
        EXPECT_EQ(roundLines(log), static_cast<std::size_t>(report.rounds));

        // Read back from the bar: each icon where it was wanted; the other applications' icons
        // in their order, at their own saved values.
        const auto after = barIcons();
        Spots spots;
        for (const auto& icon : after) spots.emplace_back(icon.name, icon.house);
        EXPECT_EQ(spots, move.spots);
        std::vector<std::pair<std::string, double>> othersBefore, othersAfter;
        for (const auto& icon : before)
            if (!icon.own) othersBefore.emplace_back(icon.name, icon.value);
        for (const auto& icon : after)
            if (!icon.own) othersAfter.emplace_back(icon.name, icon.value);
        EXPECT_EQ(othersAfter, othersBefore);

        EXPECT_EQ(*arranger_->phase, HouseArranger::Phase::ready);
        EXPECT_EQ(arranger_->target()->arrangement.cuts(), move.cuts);
        EXPECT_EQ(*arranger_->notice, std::nullopt);
        EXPECT_FALSE(arranger_->draft->has_value());
    }

    // The page hides: the hold is given back and the level from before the arranging restored.
    arranger_->viewShown = false;
    ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return !arranger_->isLooping(); }, 30));
    EXPECT_FALSE(manager_->arrangeHold());
    EXPECT_EQ(manager_->level(), 2);
}

// A move on a bar that stops settling: before anything was written, or once the first pass has
// written its values.
struct Unsettled {
    std::string what;
    bool afterFirstPass = false;
    int rounds = 0;
    bool putBack = false;
    double minimumSeconds = 0;  // the settle waits that ran out, a put-back's included
    std::string tail;
};

class HouseArrangerUnsettledTest : public HouseArrangerSimmacTest, public ::testing::WithParamInterface<Unsettled> {};

INSTANTIATE_TEST_SUITE_P(
    Bars, HouseArrangerUnsettledTest,
    ::testing::Values(
        // Nothing was written, so nothing has to be put back.
        Unsettled{"fromTheStart", false, 0, true, 2 * HouseArranger::settleTimeout,
                  " Everything is back where it was, so nothing changed. Try again, or ⌘-drag the icon in the menu "
                  "bar instead."},
        // The values from before are written back, but the bar can't confirm them.
        Unsettled{"afterTheFirstPass", true, 1, false, 3 * HouseArranger::settleTimeout,
                  " Every house stays open until this is fixed. Try again, or ⌘-drag icons in the menu bar "
                  "instead."}),
    [](const auto& info) { return info.param.what; });

TEST_P(HouseArrangerUnsettledTest, TheMoveIsGivenUpAfterTwoWaitsAndItsRetryPlacesIt) {
    const auto& param = GetParam();
    show();
    const auto houses = [&] {
        std::vector<int> result;
        for (const auto& icon : barIcons()) result.push_back(icon.house);
        return result;
    };
    ASSERT_EQ(houses(), (std::vector<int>{1, 0, 0, 0, 0}));
    const auto key = StatusItems::preferredKey(HouseManager::dividerName(manager_->houses()[0]));
    const auto saved = [&] { return defaults_->objectForKey(key)->doubleValue(); };
    const auto before = saved();

    const auto neverSettles = [&](bool on) { tool_->request({{"op", "statusbar.settling"}, {"neverSettles", on}}); };
    if (!param.afterFirstPass) neverSettles(true);
    arranger_->moveWall(1, 3);
    if (param.afterFirstPass) {
        ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return saved() != before; }, 30));
        neverSettles(true);
    }
    const auto failed = placed(1);
    EXPECT_FALSE(failed.placed);
    EXPECT_EQ(failed.rounds, param.rounds);
    EXPECT_EQ(failed.problem, HouseDividerPlacer::notSettledProblem);
    EXPECT_EQ(failed.putBack, param.putBack);
    EXPECT_GE(failed.seconds, param.minimumSeconds);
    EXPECT_EQ(*arranger_->notice, (HouseArranger::Notice{"Couldn't make that move: " +
                                                             std::string(HouseDividerPlacer::notSettledProblem) +
                                                             param.tail,
                                                         true, true}));
    EXPECT_EQ(arranger_->keepOpenOnEnd(), !param.putBack);
    EXPECT_EQ(saved(), before);
    neverSettles(false);
    EXPECT_EQ(houses(), (std::vector<int>{1, 0, 0, 0, 0}));

    arranger_->retry();
    const auto retried = placed(2);
    EXPECT_TRUE(retried.placed);
    EXPECT_LE(retried.rounds, HouseArranger::maxRounds);
    EXPECT_EQ(houses(), (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_EQ(*arranger_->notice, std::nullopt);
    EXPECT_FALSE(arranger_->retryTarget());
    EXPECT_FALSE(arranger_->keepOpenOnEnd());
}

TEST_F(HouseArrangerSimmacTest, TheRowsAndStripOfAPlacedBarMatchTheWorkedExamples) {
    show();
    arranger_->moveWall(1, 3);
    ASSERT_TRUE(placed(1).placed);

    // Two houses, house 2 empty with its wall at gap 0: the start of section 2 and the start of
    // section 1 both drop at gap 0, followed by the icons of house 1.
    const auto target = *arranger_->target();
    const auto rows = arranger_->rows(target);
    EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"start.2", "start.1", "com.example.clipkeeper",
                                                     "com.example.clipkeeper#2", "com.example.weatherbar", "start.0",
                                                     "com.apple.Spotlight", "com.apple.controlcenter", "buttons",
                                                     "com.apple.controlcenter#2", "com.apple.controlcenter#3",
                                                     "com.apple.controlcenter#4"}));
    using Row = HouseArrangeRow;
    struct Expected {
        Row::Kind kind;
        std::optional<int> dropCut;
        std::optional<HouseItemSpot> dropSlot;
    };
    const std::map<std::string, Expected> expected{
        // The first row drops an own icon at the far left of the leftmost house.
        {"start.2", {Row::SectionStart{2, std::nullopt}, 0, HouseItemSpot{0, 2, -1e9}}},
        // A wall's row drops one at the right end of the house the wall closes.
        {"start.1", {Row::SectionStart{1, 2}, 0, HouseItemSpot{0, 2, 1e9}}},
        {"start.0", {Row::SectionStart{0, 1}, 3, HouseItemSpot{3, 1, 1e9}}},
        {"buttons", {Row::Buttons{}, 5, HouseItemSpot{5, 0, 1e9}}},
    };
    for (const auto& row : rows) {
        if (auto found = expected.find(row.id); found != expected.end()) {
            EXPECT_EQ(row.kind, found->second.kind) << row.id;
            EXPECT_EQ(row.dropCut, found->second.dropCut) << row.id;
            EXPECT_EQ(row.dropSlot, found->second.dropSlot) << row.id;
        }
    }
    // House icon g drops a wall at gap g and an own icon just left of it, in its section.
    const auto& spotlight = rows[6];
    ASSERT_TRUE(std::holds_alternative<Row::Icon>(spotlight.kind));
    EXPECT_EQ(std::get<Row::Icon>(spotlight.kind).index, 3);
    EXPECT_EQ(std::get<Row::Icon>(spotlight.kind).section, 0);
    EXPECT_EQ(spotlight.dropCut, 3);
    EXPECT_EQ(spotlight.dropSlot, (HouseItemSpot{3, 0, 1e9}));
    EXPECT_EQ(std::get<Row::Icon>(rows[2].kind).section, 1);
    EXPECT_EQ(rows.back().dropCut, std::nullopt);

    // The strip: the empty house gets its placeholder just before its wall; what stands right of
    // the buttons is in no house.
    const auto items = HouseStrip::stripItems(target, *arranger_);
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"start", "empty.2", "wall.2", "com.example.clipkeeper",
                                                      "com.example.clipkeeper#2", "com.example.weatherbar", "wall.1",
                                                      "com.apple.Spotlight", "com.apple.controlcenter", "buttons",
                                                      "com.apple.controlcenter#2", "com.apple.controlcenter#3",
                                                      "com.apple.controlcenter#4"}));
    std::vector<int> sections;
    std::vector<bool> right;
    for (const auto& item : items) {
        sections.push_back(item.section);
        right.push_back(item.rightOfButtons);
    }
    EXPECT_EQ(sections, (std::vector<int>{2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(right, (std::vector<bool>{false, false, false, false, false, false, false, false, false, false, true,
                                        true, true}));
    EXPECT_TRUE(HouseStrip::pendingElements(*arranger_).empty());

    // Moving ClipKeeper's counter into house 2 offers to take ClipKeeper along; once placed, the
    // strip has no empty house.
    EXPECT_EQ(arranger_->iconDropOptions(1), (std::vector<HouseIconMove>{{2, 1}, {0, 1}}));
    arranger_->moveIcon(1, 2);
    EXPECT_EQ(HouseStrip::pendingElements(*arranger_), (std::set<HouseElement>{HouseElement::divider(2)}));
    ASSERT_TRUE(placed(2).placed);
    EXPECT_EQ(idsOf(HouseStrip::stripItems(*arranger_->target(), *arranger_)),
              (std::vector<std::string>{"start", "com.example.clipkeeper", "com.example.clipkeeper#2", "wall.2",
                                        "com.example.weatherbar", "wall.1", "com.apple.Spotlight",
                                        "com.apple.controlcenter", "buttons", "com.apple.controlcenter#2",
                                        "com.apple.controlcenter#3", "com.apple.controlcenter#4"}));
}

TEST_F(HouseArrangerSimmacTest, AnOwnItemOnScreenIsShownWithItsOwnButtonImage) {
    auto keepAwake = statusItems_->make("kelvory.keepawake", 300.0);
    ASSERT_TRUE(keepAwake && keepAwake->button());
    // A picture of its own: the fans' symbol, not the cup the name stands for.
    StatusItemImage image = ownItemSymbol("kelvory.fans.readout", *statusItems_);
    image.isTemplate = false;
    keepAwake->button()->setImage(image);
    const auto shown = ownItemSymbol("kelvory.keepawake", *statusItems_);
    EXPECT_EQ(shown.png, image.png);
    EXPECT_FALSE(shown.isTemplate);
    // Without its item, the symbol as a template image.
    keepAwake.reset();
    const auto symbol = ownItemSymbol("kelvory.keepawake", *statusItems_);
    EXPECT_NE(symbol.png, image.png);
    EXPECT_TRUE(symbol.isTemplate);
}

}  // namespace
}  // namespace kelvory
