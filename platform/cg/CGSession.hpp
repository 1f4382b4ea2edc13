#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// CGSessionCopyCurrentDictionary: the login session's dictionary ("CGSSessionScreenIsLocked",
// "kCGSSessionOnConsoleKey"), or none when the window server can't be asked.
std::optional<PropertyList> CGSessionCopyCurrentDictionary(simmac::MachineAccess& machine);
// That dictionary from the window server's session reply; none unless the reply is an object.
std::optional<PropertyList> CGSessionDictionaryFromReply(const nlohmann::json& reply);

}  // namespace kelvory
