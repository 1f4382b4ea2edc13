#pragma once

#include <memory>

#include "fans/FansUtility.hpp"

namespace kelvory {

struct UtilityEnvironment;

// The Fans utility over the simulated Mac: its SMC read on the sampler's queue, its
// workspace, the helper's daemon and service, the application's own bundle.
std::shared_ptr<FansUtility> makeFansUtility(const UtilityEnvironment& environment);

}  // namespace kelvory
