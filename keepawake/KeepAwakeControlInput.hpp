#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keepawake/KeepAwakeValues.hpp"

// The parsers of the `keepawake` commands' words.
namespace kelvory::KeepAwake::ControlInput {

struct InputError {
    std::string message;
    const std::string& description() const { return message; }
    bool operator==(const InputError&) const = default;
};

// A whole number of minutes 1…1440; `word` names the command in the message for a missing value.
std::expected<std::int64_t, InputError> minutes(const std::optional<std::string>& text, const std::string& word);
// HH:MM (or H:MM) on a 24-hour clock.
std::optional<std::pair<int, int>> time(const std::string& text);
// The length a `start` asks for; until-app takes the running application whose bundle id
// equals the value ignoring case.
std::expected<Length, InputError> length(const std::optional<std::string>& kind, const std::optional<std::string>& value,
                                         const std::vector<App>& runningApps);

}  // namespace kelvory::KeepAwake::ControlInput
