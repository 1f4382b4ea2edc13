#pragma once

#include <memory>

#include "app/UtilityEnvironment.hpp"

namespace kelvory {

// AutoRaise made from the environment every utility gets: the process's own Accessibility,
// window list, workspace, event services, pointer tap, loader and focus agent.
std::shared_ptr<KelvoryUtility> makeAutoRaiseUtility(const UtilityEnvironment& environment);

}  // namespace kelvory
