/*
 * Assembles one state snapshot from the application's separate virtual getters.
 */
#include "control/service/ControlHost.hpp"

namespace kelvory {

ControlApplicationState ControlApplication::state() const {
    // The getters run top to bottom; designators must keep the struct's field order.
    return {.regularDockMode = isRegularDockMode(),
            .menuBarOwnerName = menuBarOwnerName(),
            .active = isActive(),
            .permissions = permissions(),
            .windows = windows(),
            .settingsSelection = settingsSelection()};
}

}  // namespace kelvory
