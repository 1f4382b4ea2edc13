// The arranger against the simulated Mac's menu bar, in-process and in virtual time: the house
// manager's real status items, the live layout's readings and settle wait.

#include <gtest/gtest.h>

#include "app/StatusItems.hpp"
#include "houses/HouseArranger.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStrip.hpp"
#include "menubar-model/live/tests/MenuExtrasMacTest.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

// Answers every placement with the bar as it stands: enough to see the loop take an edit.
class StandingPlacer : public HouseDividerPlacing {
public:
    StandingPlacer(MenuBarSystem system, std::shared_ptr<HouseDividerHost> host)
        : system_(std::move(system)), host_(std::move(host)) {}
    Task<Outcome> place(Target) override {
        ++placements;
        auto settled = co_await MenuBarLiveLayout::waitUntilSettled(system_, host_, 6.0, 0.3, 1.0);
        co_return Outcome{true, 0, std::move(settled.layout), std::nullopt};
    }
    Task<Outcome> putBack(std::map<HouseElement, double>, Target) override {
        auto settled = co_await MenuBarLiveLayout::waitUntilSettled(system_, host_, 6.0, 1.0, 1.0);
        co_return Outcome{true, 1, std::move(settled.layout), std::nullopt};
    }
    inline static int placements = 0;

private:
    MenuBarSystem system_;
    std::shared_ptr<HouseDividerHost> host_;
};

class HouseArrangerSimmacTest : public testing::MenuExtrasMacTest {
protected:
    HouseArrangerSimmacTest() : MenuExtrasMacTest("kelvory-arranger") {
        statusItems_ = std::make_shared<StatusItems>(bar_, *defaults_);

        // Placed before: the buttons right of both dividers, every house open.
        std::vector<House> houses{{UUID::random(), "Work", "bolt"}, {UUID::random(), "Rest", "tray"}};
        HouseStore(*defaults_, "houses.v1").save(houses);
        defaults_->set(true, HouseManager::placementDoneKey);
        defaults_->set(150.0, StatusItems::preferredKey(HouseManager::buttonsName));
        defaults_->set(400.0, StatusItems::preferredKey(HouseManager::dividerName(houses[0])));
        defaults_->set(900.0, StatusItems::preferredKey(HouseManager::dividerName(houses[1])));
        HouseManager::Environment environment{
            .statusItems = statusItems_,
            .defaults = defaults_.get(),
            .mainQueue = dispatch_.mainQueue(),
            .screen = [this] { return MenuBarScreen::current(system_); },
            .accessibilityTrusted = [] { return true; },
            .beep = [] {},
            .stayOpen = true,
            .firstRunPlan = {},
            .verifyFirstRun = {},
        };
        manager_ = HouseManager::make(HouseStore(*defaults_, "houses.v1"), std::move(environment));
        manager_->start();
        dispatch_.fastForwardBy(2);

        auto makePlacer = [this](std::shared_ptr<HouseDividerHost> host, int, double) {
            return std::make_shared<StandingPlacer>(system_, std::move(host));
        };
        arranger_ = HouseArranger::make(manager_, HouseArranger::liveEnvironment(system_, [] { return true; },
                                                                                 makePlacer, nullptr));
    }
    ~HouseArrangerSimmacTest() override {
        arranger_->stop();
        manager_->stop();
        dispatch_.runUntilIdle();
    }

    std::shared_ptr<StatusItems> statusItems_;
    std::shared_ptr<HouseManager> manager_;
    std::shared_ptr<HouseArranger> arranger_;
};

TEST_F(HouseArrangerSimmacTest, ReadsTheBarWithEveryHouseOpenAndPlacesAnEditThroughTheLoop) {
    arranger_->viewShown = true;
    arranger_->begin();
    ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return *arranger_->phase == HouseArranger::Phase::ready; }, 30));
    ASSERT_TRUE(manager_->arrangeHold());
    EXPECT_EQ(manager_->level(), 2);
    const auto& layout = **arranger_->layout;
    EXPECT_EQ(layout.expectedDividers, 2);
    EXPECT_TRUE(layout.buttonsItem());
    const auto icons = layout.houseIcons();
    ASSERT_FALSE(icons.empty());

    const auto target = arranger_->target();
    ASSERT_TRUE(target);
    const auto items = HouseStrip::stripItems(*target, *arranger_);
    std::vector<std::string> walls;
    for (const auto& item : items)
        if (std::holds_alternative<HouseStripItem::Wall>(item.kind)) walls.push_back(item.id);
    EXPECT_EQ(walls, (std::vector<std::string>{"wall.2", "wall.1"}));
    EXPECT_EQ(items.front().id, "start");
    EXPECT_NE(std::find_if(items.begin(), items.end(), [](const auto& i) { return i.id == "buttons"; }), items.end());

    // An edit is placed by the loop half a second after it is made.
    const int wall = target->arrangement.boundary(1);
    arranger_->moveWall(1, wall == 0 ? 1 : wall - 1);
    ASSERT_TRUE(arranger_->pending());
    ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return *arranger_->placementCount == 1; }, 30));
    EXPECT_EQ(StandingPlacer::placements, 1);
    EXPECT_EQ(*arranger_->phase, HouseArranger::Phase::ready);

    arranger_->viewShown = false;
    ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return !arranger_->isLooping(); }, 30));
    EXPECT_FALSE(manager_->arrangeHold());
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
