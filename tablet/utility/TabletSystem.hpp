#pragma once

#include "app/UtilityEnvironment.hpp"
#include "tablet/utility/TrackpadTabletUtility.hpp"

namespace kelvory {

// The Trackpad Tablet over this Mac's services: Quartz events, Carbon hot keys, the main run
// loop, MultitouchSupport as the loader finds it, the notification centres, the beep and the
// system's haptic feedback.
TabletUtilityEnvironment tabletEnvironment(const UtilityEnvironment& environment);

}  // namespace kelvory
