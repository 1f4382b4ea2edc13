#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// The tool's trackpad commands: `touch SCRIPT|tap|hold|stroke|swipe|corrupt …` plays contact
// frames at the script's rate in real time; `show trackpad` and `show feedback` print the
// device and what the system's haptics and beep played. None when `args` is not one of them.
std::optional<int> runTrackpadCommand(const std::vector<std::string>& args,
                                      const std::function<nlohmann::json(const nlohmann::json&)>& call);

extern const char* const kTrackpadHelp;

}  // namespace kelvory::simmac
