#pragma once

#include "platform/oslog/Logger.hpp"

namespace kelvory {

// The shell's logs under the application's subsystem: "platform" for the shell, registry,
// single instance, Dock presence and launch at login; "updates" for the updater.
const Logger& platformLog();
const Logger& updatesLog();

}  // namespace kelvory
