#pragma once

#include <optional>

#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// CGSessionCopyCurrentDictionary: the login session's dictionary ("CGSSessionScreenIsLocked",
// "kCGSSessionOnConsoleKey"), or none when the window server can't be asked.
std::optional<PropertyList> CGSessionCopyCurrentDictionary(simmac::MachineAccess& machine);

}  // namespace kelvory
