#pragma once

#include <memory>

#include "app/UtilityEnvironment.hpp"
#include "houses/HouseArranger.hpp"
#include "menubar-model/live/MenuBarUtility.hpp"

namespace kelvory {

// The houses over the running application: the store on "houses.v1", the manager with the
// window list, the updater, the status bar's pop-up menus and the system beep, its first run
// placed against the live bar.
MenuBarUtility::HousesFactory liveHousesFactory(const UtilityEnvironment& environment);

// The divider placers the Menu Bar page's arranger places edits with on the live bar: settle
// waits through the live layout, own icons named by their status items' labels, and every pass
// in the houses' log, the one trace of a placement that fails on a user's bar.
decltype(HouseArranger::Environment::makePlacer) livePlacerMaker(MenuBarSystem system,
                                                                 std::shared_ptr<StatusItems> statusItems);

}  // namespace kelvory
