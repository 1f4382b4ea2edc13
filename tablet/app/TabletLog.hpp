#pragma once

#include "platform/oslog/Logger.hpp"

namespace kelvory {

// The tablet's log: subsystem "com.pomerind.kelvory", category "tablet".
const Logger& tabletLog();

}  // namespace kelvory
