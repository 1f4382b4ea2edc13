#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// A mistake in how an input command was written (the tool exits 64 with the message).
struct InputUsage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tool's input commands: pointer, click, key, scroll, secure-input, event, tap, input,
// and `show taps|events|input`. None when `args` is not one of them; otherwise the exit status.
std::optional<int> runInputCommand(const std::vector<std::string>& args,
                                   const std::function<nlohmann::json(const nlohmann::json&)>& call);

extern const char* const kInputHelp;

}  // namespace kelvory::simmac
