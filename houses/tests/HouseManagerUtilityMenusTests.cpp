/*
 * Checks how the house manager turns registered providers into one list of menu items. The tests
 * write providers straight into the map that utilityMenus() hands out, then read the result
 * through utilityMenuItems() and compare titles. The map is reached without a manager instance, so
 * entries outlast a single test unless the fixture empties it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "houses/HouseManager.hpp"

namespace kelvory {
namespace {

class UtilityMenusTest : public ::testing::Test {
protected:
    // Clearing on both sides keeps out entries from code that ran earlier in the process and
    // leaves none behind.
    void SetUp() override { HouseManager::utilityMenus().clear(); }
    void TearDown() override { HouseManager::utilityMenus().clear(); }

    static std::vector<std::string> titles() {
        std::vector<std::string> result;
        for (const auto& item : HouseManager::utilityMenuItems()) result.push_back(item.title);
        return result;
    }
};

// A provider as the utilities write one: it holds its utility weakly.
struct FakeUtility {
    std::vector<std::string> items;
};
HouseManager::UtilityMenuProvider providerOf(const std::shared_ptr<FakeUtility>& utility) {
    // The capture has to stay weak: a shared_ptr here would keep the utility alive, and the
    // release test's reset() would free nothing.
    return [weak = std::weak_ptr<FakeUtility>(utility)] {
        std::vector<StatusMenuItem> items;
        if (auto utility = weak.lock())
            for (const auto& title : utility->items) items.push_back({.title = title});
        return items;
    };
}

TEST_F(UtilityMenusTest, NothingRegisteredGivesNoItems) { EXPECT_TRUE(HouseManager::utilityMenuItems().empty()); }

TEST_F(UtilityMenusTest, ProvidersComeInOrderOfTheirIdsWhateverTheOrderOfRegistration) {
    auto servers = std::make_shared<FakeUtility>(FakeUtility{{"Stop All Servers"}});
    auto cleaning = std::make_shared<FakeUtility>(FakeUtility{{"Clean Keyboard", "Clean Screen"}});
    auto keepAwake = std::make_shared<FakeUtility>(FakeUtility{{"Keep Awake for 1 Hour"}});
    // Registered as servers, keepawake, cleaning; read back as cleaning, keepawake, servers.
    // Within one provider the titles keep their own order.
    HouseManager::utilityMenus()["servers"] = providerOf(servers);
    HouseManager::utilityMenus()["keepawake"] = providerOf(keepAwake);
    HouseManager::utilityMenus()["cleaning"] = providerOf(cleaning);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Clean Keyboard", "Clean Screen", "Keep Awake for 1 Hour", "Stop All Servers"}));
}

TEST_F(UtilityMenusTest, AReleasedUtilityContributesNothingAndTheOthersStill) {
    auto cleaning = std::make_shared<FakeUtility>(FakeUtility{{"Clean Keyboard"}});
    auto servers = std::make_shared<FakeUtility>(FakeUtility{{"Stop All Servers"}});
    HouseManager::utilityMenus()["cleaning"] = providerOf(cleaning);
    HouseManager::utilityMenus()["servers"] = providerOf(servers);
    // Drops the last strong reference. The entry stays in the map, but its provider's lock() now
    // fails and it returns an empty list.
    cleaning.reset();
    EXPECT_EQ(titles(), std::vector<std::string>{"Stop All Servers"});
}

TEST_F(UtilityMenusTest, RegisteringAgainReplacesAndRemovingEndsTheEntry) {
    auto first = std::make_shared<FakeUtility>(FakeUtility{{"Old"}});
    auto second = std::make_shared<FakeUtility>(FakeUtility{{"New"}});
    HouseManager::utilityMenus()["keepawake"] = providerOf(first);
    HouseManager::utilityMenus()["keepawake"] = providerOf(second);
    EXPECT_EQ(titles(), std::vector<std::string>{"New"});
    HouseManager::utilityMenus().erase("keepawake");
    HouseManager::utilityMenus().erase("keepawake");  // a missing key: nothing
    EXPECT_TRUE(titles().empty());
}

}  // namespace
}  // namespace kelvory
