#pragma once

#include "app/UtilityEnvironment.hpp"
#include "menubar-model/live/MenuBarUtility.hpp"

namespace kelvory {

// The houses over the running application: the store on "houses.v1", the manager with the
// window list, the updater, the status bar's pop-up menus and the system beep, its first run
// placed against the live bar.
MenuBarUtility::HousesFactory liveHousesFactory(const UtilityEnvironment& environment);

}  // namespace kelvory
