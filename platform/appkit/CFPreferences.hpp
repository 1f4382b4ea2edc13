#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/DefaultsValue.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// CoreFoundation's preferences for other applications' domains, for the current user: the
// domain under any host, or its current-host part. Reads go to the simulated Mac, which keeps
// profile applications' domains in memory and real processes' in the user's defaults files.
namespace CFPreferences {

enum class Host { any, current };  // kCFPreferencesAnyHost, kCFPreferencesCurrentHost

// CFPreferencesAppSynchronize: false when the Mac can't be asked.
bool appSynchronize(simmac::MachineAccess& machine, const std::string& domain);
// CFPreferencesCopyKeyList: none when there is no list (the Mac can't be asked, or its answer
// is not a list of texts).
std::optional<std::vector<std::string>> copyKeyList(simmac::MachineAccess& machine, const std::string& domain,
                                                    Host host);
// CFPreferencesCopyValue: none for a missing key or an answer that is not a value.
std::optional<DefaultsValue> copyValue(simmac::MachineAccess& machine, const std::string& domain,
                                       const std::string& key, Host host);

// The simulated Mac's answers, read defensively: a domain's object gives its keys, a value
// its typed value.
std::optional<std::vector<std::string>> keyListFromReply(const nlohmann::json& reply);
std::optional<DefaultsValue> valueFromReply(const nlohmann::json& reply);

}  // namespace CFPreferences

}  // namespace kelvory
