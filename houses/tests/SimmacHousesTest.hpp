#pragma once

#include <memory>
#include <string>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "menubar-model/live/tests/MenuExtrasMacTest.hpp"

namespace kelvory::testing {

// A simulated Mac's bar with the houses' real status items on it, and a house manager that
// runs over the stored houses: trusted, silent, every house held open.
class SimmacHousesTest : public MenuExtrasMacTest {
protected:
    SimmacHousesTest(const std::string& prefix, const std::string& profile) : MenuExtrasMacTest(prefix, profile) {
        statusItems_ = std::make_shared<StatusItems>(bar_, *defaults_);
    }
    SimmacHousesTest(const std::string& prefix, const ProfileContents& profile) : MenuExtrasMacTest(prefix, profile) {
        statusItems_ = std::make_shared<StatusItems>(bar_, *defaults_);
    }

    // Starts the manager over what the test stored in "houses.v1" and lets it place its items.
    void startManager() {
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
    }

    std::shared_ptr<StatusItems> statusItems_;
    std::shared_ptr<HouseManager> manager_;
};

}  // namespace kelvory::testing
