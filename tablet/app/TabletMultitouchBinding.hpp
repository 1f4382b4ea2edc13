#pragma once

#include <memory>

#include "platform/private/MultitouchCalls.hpp"
#include "tablet/app/TabletActuator.hpp"
#include "tablet/app/TabletMultitouchLibrary.hpp"

namespace kelvory {

// The tablet's view of MultitouchSupport over the functions the loader found: the default
// device's library (none when a required function or the device is missing) and the
// actuator functions (none unless all four exist). One binding per process.
struct TabletMultitouchBinding {
    std::shared_ptr<TabletMultitouchLibrary> library;
    std::shared_ptr<TabletActuatorAPI> actuatorAPI;

    static TabletMultitouchBinding make(const MultitouchCalls& calls);
};

}  // namespace kelvory
